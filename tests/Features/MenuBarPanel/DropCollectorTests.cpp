/*
 * Checks how collectDroppedUrls gathers the URLs of several providers into one list and hands it
 * over through a main queue. ScriptedProvider holds a load open until the test completes it, so a
 * test chooses the order and outcome of the loads. The usual path is collect, complete the loads,
 * run the queue, then look at the Delivery that recordInto filled. The last two tests cover how
 * URL bytes are read and how a real uri-list is split into files.
 */
#include "Features/MenuBarPanel/DropCollector.h"
#include "Features/MenuBarPanel/UriListDropItemProvider.h"
#include "Platform/Desktop/LocalFileUrl.h"
#include "Platform/Desktop/ManualMainQueue.h"

#include <QMimeData>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

// A provider whose loads complete only when the test says so, with the answers the test chose.
class ScriptedProvider final : public DropItemProvider {
public:
    // An absent value is handed to the completion as it is, which is how a test scripts a load
    // that fails.
    ScriptedProvider(std::optional<QByteArray> data, std::optional<QUrl> object)
        : m_data(std::move(data))
        , m_object(std::move(object))
    {
    }

    // Storing the completion is all that happens here; the load counts as running until
    // completeData() takes it out again.
    void loadFileUrlData(DataCompletion completion) override { m_dataCompletion = std::move(completion); }
    void loadUrlObject(UrlCompletion completion) override { m_objectCompletion = std::move(completion); }

    // True from the request until completeData(), which empties the stored completion.
    bool askedForData() const { return static_cast<bool>(m_dataCompletion); }
    bool askedForObject() const { return static_cast<bool>(m_objectCompletion); }

    // Completes the data load on a thread of its own, as providers may.
    void completeData()
    {
        // The exchange empties the member first, so one request is answered once. The join makes
        // the call synchronous for the test: whatever the completion did on the other thread, such
        // as asking for the URL object, is done and visible when this returns. The load must have
        // been requested before.
        std::thread([completion = std::exchange(m_dataCompletion, {}), data = m_data] { completion(data); }).join();
    }
    void completeObject()
    {
        std::thread([completion = std::exchange(m_objectCompletion, {}), object = m_object] {
            completion(object);
        }).join();
    }

private:
    std::optional<QByteArray> m_data;
    std::optional<QUrl> m_object;
    DataCompletion m_dataCompletion;
    UrlCompletion m_objectCompletion;
};

std::shared_ptr<ScriptedProvider> dataProvider(const char* url)
{
    // There is no URL object to fall back on, so the URL can come from the data alone.
    return std::make_shared<ScriptedProvider>(QByteArray(url), std::nullopt);
}

struct Delivery {
    // Counted apart from the list, because an empty list delivered and no delivery at all would
    // otherwise look the same.
    int calls = 0;
    QList<QUrl> urls;
};

std::function<void(QList<QUrl>)> recordInto(Delivery& delivery)
{
    // Holds a reference, so the Delivery must outlive any queued hand-over. A second delivery
    // replaces the list and raises the count.
    return [&delivery](QList<QUrl> urls) {
        ++delivery.calls;
        delivery.urls = std::move(urls);
    };
}

} // namespace

TEST(DropCollector, DeliversOnceAfterTheLastProviderInTheOrderTheLoadsCompleted)
{
    ManualMainQueue mainQueue;
    const auto a = dataProvider("file:///photos/a.png");
    const auto b = dataProvider("file:///photos/b.png");
    const auto c = dataProvider("file:///photos/c.png");
    Delivery delivery;
    collectDroppedUrls({a, b, c}, mainQueue, recordInto(delivery));
    // All three loads must be open at once; if they were started one after the other, c could not
    // finish first below.
    ASSERT_TRUE(a->askedForData() && b->askedForData() && c->askedForData());

    c->completeData();
    a->completeData();
    EXPECT_EQ(mainQueue.pendingCount(), 0u) << "nothing is handed over while a provider is still loading";
    b->completeData();
    mainQueue.runPending();

    EXPECT_EQ(delivery.calls, 1);
    // Passed in as a, b, c but completed as c, a, b, and the list keeps the second order.
    EXPECT_EQ(delivery.urls,
              (QList<QUrl>{QUrl("file:///photos/c.png"), QUrl("file:///photos/a.png"), QUrl("file:///photos/b.png")}));
}

TEST(DropCollector, AProviderWithoutUsableDataFallsBackToItsUrlObject)
{
    struct Case {
        const char* name;
        std::optional<QByteArray> data;
    };
    // Each case stops at a different step: nothing loaded, bytes that do not decode (0xff cannot
    // occur in UTF-8), and text that decodes but is not accepted as a URL.
    const Case cases[] = {
        {"no data", std::nullopt},
        {"not UTF-8", QByteArray("\xff\xfe\xfd", 3)},
        {"not a URL", QByteArray("file:///with space/[broken")},
    };
    for (const Case& c : cases) {
        ManualMainQueue mainQueue;
        const auto provider = std::make_shared<ScriptedProvider>(c.data, QUrl("file:///photos/object.png"));
        Delivery delivery;
        collectDroppedUrls({provider}, mainQueue, recordInto(delivery));
        provider->completeData();
        ASSERT_TRUE(provider->askedForObject()) << c.name;
        EXPECT_EQ(mainQueue.pendingCount(), 0u) << c.name << ": the fallback load is still running";
        provider->completeObject();
        mainQueue.runPending();
        EXPECT_EQ(delivery.urls, QList<QUrl>{QUrl("file:///photos/object.png")}) << c.name;
    }
}

TEST(DropCollector, ADropWithoutAnyReadableUrlDeliversNothing)
{
    ManualMainQueue mainQueue;
    const auto first = std::make_shared<ScriptedProvider>(std::nullopt, std::nullopt);
    const auto second = std::make_shared<ScriptedProvider>(QByteArray("\xff", 1), std::nullopt);
    Delivery delivery;
    collectDroppedUrls({first, second}, mainQueue, recordInto(delivery));
    first->completeData();
    second->completeData();
    // The fallback loads have to be answered too. With one still open the drop would be
    // unfinished, and a count of zero would prove nothing.
    first->completeObject();
    second->completeObject();
    mainQueue.runPending();
    EXPECT_EQ(delivery.calls, 0);

    // The same Delivery is used again, so the count has to stay at zero over both drops.
    collectDroppedUrls({}, mainQueue, recordInto(delivery));
    mainQueue.runPending();
    EXPECT_EQ(delivery.calls, 0) << "a drop without items delivers nothing either";
}

TEST(DropCollector, AUrlDeliveredByTwoProvidersAppearsTwice)
{
    ManualMainQueue mainQueue;
    const auto first = dataProvider("file:///photos/a.png");
    const auto second = dataProvider("file:///photos/a.png");
    Delivery delivery;
    collectDroppedUrls({first, second}, mainQueue, recordInto(delivery));
    first->completeData();
    second->completeData();
    mainQueue.runPending();
    // Equal URLs are not merged: two providers give two entries.
    EXPECT_EQ(delivery.urls.size(), 2);
}

TEST(DropCollector, DropsInFlightTogetherDeliverTheirOwnLists)
{
    ManualMainQueue mainQueue;
    const auto first = dataProvider("file:///first.png");
    const auto second = dataProvider("file:///second.png");
    Delivery firstDelivery;
    Delivery secondDelivery;
    collectDroppedUrls({first}, mainQueue, recordInto(firstDelivery));
    collectDroppedUrls({second}, mainQueue, recordInto(secondDelivery));
    // The later drop finishes first, which would show up if the two drops shared a list or a count
    // of open loads.
    second->completeData();
    mainQueue.runPending();
    EXPECT_EQ(secondDelivery.urls, QList<QUrl>{QUrl("file:///second.png")});
    EXPECT_EQ(firstDelivery.calls, 0);
    first->completeData();
    mainQueue.runPending();
    EXPECT_EQ(firstDelivery.urls, QList<QUrl>{QUrl("file:///first.png")});
}

TEST(DropCollector, FileUrlDataIsReadAsUtf8UrlText)
{
    EXPECT_EQ(urlFromFileUrlData("file:///tmp/caf%C3%A9.png"), QUrl("file:///tmp/caf%C3%A9.png"));
    // Raw UTF-8 bytes are accepted as well as percent escapes: c3 a9 is the same letter as %C3%A9
    // above.
    EXPECT_EQ(urlFromFileUrlData("file:///tmp/caf\xc3\xa9.png")->toLocalFile(),
              QString::fromUtf8("/tmp/caf\xc3\xa9.png"));
    // Empty data gives no URL at all, rather than an empty one.
    EXPECT_FALSE(urlFromFileUrlData(QByteArray()));
    // 0xc3 opens a two-byte sequence whose second byte is absent.
    EXPECT_FALSE(urlFromFileUrlData(QByteArray("\xc3", 1)));
}

TEST(DropCollector, AFileManagersUriListNamesTheExactBytesOfEachFile)
{
    // Escaped as the list requires: bytes that are not UTF-8, UTF-8, and a space.
    QMimeData data;
    // %E9 stands for the single byte 0xe9, which has to reach the path unchanged or the file would
    // not be found. The list ends with a line break, and that must not produce a third entry.
    data.setData("text/uri-list", "file:///tmp/caf%E9.png\r\nfile:///tmp/na%C3%AFve%20photo.png\r\n");
    ManualMainQueue mainQueue;
    Delivery delivery;
    collectDroppedUrls(UriListDropItemProvider::providersFor(data), mainQueue, recordInto(delivery));
    // These providers complete by themselves, so the queue is pumped until the delivery comes, for
    // at most five seconds.
    ASSERT_TRUE(mainQueue.pumpUntil([&] { return delivery.calls == 1; }, 5s));
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : delivery.urls)
        files.push_back(localFilePath(url).value_or(""));
    // The list comes in completion order, which is not fixed here.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::filesystem::path>{"/tmp/caf\xe9.png", "/tmp/na\xc3\xafve photo.png"}));
}
