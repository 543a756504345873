/*
 * Splits a drag's URI list into one provider per URI and answers load requests on Qt's global
 * thread pool. The list is parsed up front, so each provider holds its own line and does not need
 * the mime data afterwards.
 */
#include "Features/MenuBarPanel/UriListDropItemProvider.h"

#include <QMimeData>
#include <QThreadPool>

namespace {

constexpr const char* uriListType = "text/uri-list";

} // namespace

UriListDropItemProvider::UriListDropItemProvider(QByteArray uriLine)
    : m_uriLine(std::move(uriLine))
{
}

std::vector<std::shared_ptr<DropItemProvider>> UriListDropItemProvider::providersFor(const QMimeData& mimeData)
{
    std::vector<std::shared_ptr<DropItemProvider>> providers;
    if (!mimeData.hasFormat(uriListType))
        return providers;
    // The list's lines end in CR LF; lines starting with '#' are comments.
    const QList<QByteArray> lines = mimeData.data(uriListType).split('\n');
    for (const QByteArray& line : lines) {
        // Splitting at LF leaves a CR on each line, which trimming removes; the empty piece after
        // the final CR LF is skipped below.
        const QByteArray uri = line.trimmed();
        if (uri.isEmpty() || uri.startsWith('#'))
            continue;
        providers.push_back(std::make_shared<UriListDropItemProvider>(uri));
    }
    return providers;
}

void UriListDropItemProvider::loadFileUrlData(DataCompletion completion)
{
    // The task captures its own copy of the line, so it can run after this provider is gone.
    QThreadPool::globalInstance()->start([line = m_uriLine, completion = std::move(completion)] {
        completion(line.isEmpty() ? std::nullopt : std::optional<QByteArray>(line));
    });
}

void UriListDropItemProvider::loadUrlObject(UrlCompletion completion)
{
    QThreadPool::globalInstance()->start([line = m_uriLine, completion = std::move(completion)] {
        const QUrl url = QUrl::fromEncoded(line, QUrl::TolerantMode);
        completion(url.isValid() && !url.isEmpty() ? std::optional<QUrl>(url) : std::nullopt);
    });
}
