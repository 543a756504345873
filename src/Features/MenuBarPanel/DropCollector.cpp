#include "Features/MenuBarPanel/DropCollector.h"

#include "Platform/Desktop/MainQueue.h"

#include <QStringDecoder>

#include <mutex>

namespace {

// The record one drop shares between its providers' completions. `remaining` counts the providers that have not
// finished, plus one slot the collector holds while it is still asking, so the delivery cannot start early.
struct DropRecord {
    std::mutex mutex;
    QList<QUrl> urls;
    std::size_t remaining = 0;
    MainQueue* mainQueue = nullptr;
    std::function<void(QList<QUrl>)> deliver;
};

void append(DropRecord& record, const QUrl& url)
{
    std::lock_guard lock(record.mutex);
    record.urls.append(url);
}

// Gives up one slot; the last one out hands the list to the main queue.
void leave(const std::shared_ptr<DropRecord>& record)
{
    {
        std::lock_guard lock(record->mutex);
        if (--record->remaining > 0)
            return;
    }
    record->mainQueue->post([record] {
        // Every completion has finished writing; the lock only keeps the reading tidy.
        QList<QUrl> collected;
        {
            std::lock_guard lock(record->mutex);
            collected = record->urls;
        }
        if (!collected.isEmpty())
            record->deliver(std::move(collected));
    });
}

} // namespace

std::optional<QUrl> urlFromFileUrlData(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError() || text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty())
        return std::nullopt;
    return url;
}

void collectDroppedUrls(const std::vector<std::shared_ptr<DropItemProvider>>& providers, MainQueue& mainQueue,
                        std::function<void(QList<QUrl>)> deliver)
{
    auto record = std::make_shared<DropRecord>();
    record->remaining = providers.size() + 1;
    record->mainQueue = &mainQueue;
    record->deliver = std::move(deliver);

    for (const std::shared_ptr<DropItemProvider>& provider : providers) {
        provider->loadFileUrlData([record, provider](std::optional<QByteArray> bytes) {
            if (bytes) {
                if (const std::optional<QUrl> url = urlFromFileUrlData(*bytes)) {
                    append(*record, *url);
                    leave(record);
                    return;
                }
            }
            provider->loadUrlObject([record](std::optional<QUrl> url) {
                if (url)
                    append(*record, *url);
                leave(record);
            });
        });
    }
    leave(record);
}
