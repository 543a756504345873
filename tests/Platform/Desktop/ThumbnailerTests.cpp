/*
 * Drives the thumbnail renderer two ways: by direct calls that return an image at once, and by
 * queued requests whose answers come back through callbacks. Queued answers arrive while the
 * test's thread processes events, so tests wait with `qWaitFor` and compare what the callbacks
 * recorded. The fixture supplies the application object and a temporary folder, and most pictures
 * are JPEGs drawn on the spot. One test swaps in its own render function, so that it decides when
 * the first render finishes.
 */
#include "Platform/Desktop/Thumbnailer.h"

#include "Support/TemporaryDirectory.h"

#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <semaphore>

namespace fs = std::filesystem;

class ThumbnailerTest : public testing::Test {
protected:
    // These three must stand before `application`: QGuiApplication keeps a reference to `argc` and
    // uses `argv` for as long as it lives, and members are built in declaration order and
    // destroyed in reverse.
    int argc = 1;
    char name[8] = "tests";
    char* argv[1] = {name};
    QGuiApplication application{argc, argv};
    TemporaryDirectory folder;

    // A photo-sized JPEG: left half red, right half blue.
    fs::path photo(int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::red);
        for (int y = 0; y < height; ++y) {
            for (int x = width / 2; x < width; ++x)
                image.setPixelColor(x, y, Qt::blue);
        }
        // The name is fixed, so a second call in the same test would overwrite the first picture.
        const fs::path path = folder / "photo.jpg";
        EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "JPEG", 90));
        return path;
    }
};

TEST_F(ThumbnailerTest, ARealJpegIsDrawnWithinTheRequestedPixelsKeepingItsShape)
{
    const QImage thumbnail = Thumbnailer::render(photo(1600, 1200), 256);
    ASSERT_FALSE(thumbnail.isNull());
    // 1600x1200 fitted into 256 is 256x192. A smaller result passes too, as long as its longer
    // side is at least 128.
    EXPECT_LE(std::max(thumbnail.width(), thumbnail.height()), 256);
    EXPECT_GE(std::max(thumbnail.width(), thumbnail.height()), 128);
    EXPECT_NEAR(static_cast<double>(thumbnail.width()) / thumbnail.height(), 4.0 / 3.0, 0.02);
    // The samples lie an eighth in from each side, x = 32 and 224 at a width of 256, well away
    // from the colour edge at 128 where scaling and JPEG compression blend red into blue. The
    // loose limits of 200 and 60 leave room for compression loss.
    const QColor left = thumbnail.pixelColor(thumbnail.width() / 8, thumbnail.height() / 2);
    const QColor right = thumbnail.pixelColor(thumbnail.width() * 7 / 8, thumbnail.height() / 2);
    EXPECT_GT(left.red(), 200);
    EXPECT_LT(left.blue(), 60);
    EXPECT_GT(right.blue(), 200);
    EXPECT_LT(right.red(), 60);
}

TEST_F(ThumbnailerTest, AFileThatIsNoImageGivesANullImage)
{
    const fs::path text = folder / "notes.png";
    std::ofstream(text) << "not an image";
    EXPECT_TRUE(Thumbnailer::render(text, 256).isNull());
    EXPECT_TRUE(Thumbnailer::render(folder / "missing.jpg", 256).isNull());
}

TEST_F(ThumbnailerTest, AnswersArriveOnTheOwningThreadWithTheirTagsInOrder)
{
    const fs::path path = photo(400, 300);
    Thumbnailer thumbnailer;
    QObject receiver;
    std::vector<Thumbnailer::Tag> answered;
    QImage last;
    const auto completion = [&](Thumbnailer::Tag tag, QImage image) {
        EXPECT_EQ(QThread::currentThread(), application.thread());
        answered.push_back(tag);
        last = std::move(image);
    };
    // The size is multiplied by the scale: 128 at 2.0 allows 256 pixels, and 64 at 1.0 allows 64.
    // The different limits let the final check tell that the second picture came last.
    const Thumbnailer::Tag first = thumbnailer.request(path, QSizeF(128, 128), 2.0, &receiver, completion);
    const Thumbnailer::Tag second = thumbnailer.request(path, QSizeF(64, 64), 1.0, &receiver, completion);
    EXPECT_LT(first, second);
    // Waiting here also processes events, and it gives up after 5000 ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered.size() == std::size_t(2); }, 5000));
    EXPECT_EQ(answered, (std::vector<Thumbnailer::Tag>{first, second}));
    EXPECT_LE(std::max(last.width(), last.height()), 64);
}

TEST_F(ThumbnailerTest, NoAnswerReachesAReceiverThatIsGone)
{
    const fs::path path = photo(400, 300);
    Thumbnailer thumbnailer;
    bool called = false;
    auto* receiver = new QObject;
    thumbnailer.request(path, QSizeF(32, 32), 1.0, receiver, [&](Thumbnailer::Tag, QImage) { called = true; });
    // No events are processed between the request and this delete, so the receiver is gone before
    // its answer can be delivered.
    delete receiver;
    // A later request to a living receiver proves the earlier answer has been handled by now.
    QObject living;
    bool laterCalled = false;
    thumbnailer.request(path, QSizeF(32, 32), 1.0, &living, [&](Thumbnailer::Tag, QImage) { laterCalled = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return laterCalled; }, 5000));
    EXPECT_FALSE(called);
}

TEST_F(ThumbnailerTest, AWithdrawnRequestIsNeitherRenderedNorAnswered)
{
    // Starts at zero, so the render of "first" blocks until the test releases it. That keeps
    // "second" waiting in the queue while it is cancelled.
    std::binary_semaphore releaseFirst(0);
    std::mutex mutex;
    std::vector<std::string> rendered;
    // Stands in for real rendering, so the paths need not name files. It returns a real image, and
    // it records the path only after the semaphore lets it through.
    Thumbnailer thumbnailer(nullptr, [&](const fs::path& path, int) {
        if (path == "first")
            releaseFirst.acquire();
        std::lock_guard lock(mutex);
        rendered.push_back(path.string());
        return QImage(4, 4, QImage::Format_RGB32);
    });
    QObject receiver;
    std::vector<std::string> answered;
    const auto answer = [&](const char* name) {
        // The name is captured by value because the parameter ends with the call; the pointer
        // stays valid since string literals are passed.
        return [&answered, name](Thumbnailer::Tag, QImage) { answered.emplace_back(name); };
    };
    thumbnailer.request("first", QSizeF(8, 8), 1.0, &receiver, answer("first"));
    const Thumbnailer::Tag withdrawn = thumbnailer.request("second", QSizeF(8, 8), 1.0, &receiver, answer("second"));
    thumbnailer.request("third", QSizeF(8, 8), 1.0, &receiver, answer("third"));
    // Must come before the release, or "second" could already be rendered by the time it is
    // withdrawn.
    thumbnailer.cancel(withdrawn);
    releaseFirst.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered.size() == 2; }, 5000));
    EXPECT_EQ(answered, (std::vector<std::string>{"first", "third"}));
    // The list is filled from the render function under this mutex, so it is read under it as
    // well.
    std::lock_guard lock(mutex);
    EXPECT_EQ(rendered, (std::vector<std::string>{"first", "third"}));
}

TEST_F(ThumbnailerTest, TheSharedThumbnailerBelongsToTheApplicationAndAnswers)
{
    Thumbnailer& shared = Thumbnailer::shared();
    EXPECT_EQ(&shared, &Thumbnailer::shared());
    // As a child of the application, the shared object is deleted along with it.
    EXPECT_EQ(shared.parent(), &application);
    QObject receiver;
    QImage answer;
    shared.request(photo(300, 200), QSizeF(16, 16), 2.0, &receiver,
                   [&](Thumbnailer::Tag, QImage image) { answer = image; });
    // Waits for an image that is not null, so a failed render would show up as a timeout. The
    // expected longer side is 16 x 2.0 = 32.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answer.isNull(); }, 5000));
    EXPECT_EQ(std::max(answer.width(), answer.height()), 32);
}
