#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSizeF>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

class QScreen;

// Renders small preview images of image files on one background thread and hands each answer back on the thread
// that owns the thumbnailer (the GUI thread). JPEG files are decoded at a reduced size, so a large photo costs
// little more than a small one.
//
// Every request gets a tag, increasing over the thumbnailer's life. A view that asks again before an answer came
// keeps the latest tag and drops answers carrying an older one, so a late answer never shows beside another file.
class Thumbnailer final : public QObject {
    Q_OBJECT
public:
    using Tag = std::uint64_t;
    // Receives the request's tag and the image; a null image when the file could not be rendered.
    using Completion = std::function<void(Tag, QImage)>;

    // Draws a preview of a file whose longer side is at most the given number of pixels; null when it cannot.
    using Renderer = std::function<QImage(const std::filesystem::path& file, int maxPixelSize)>;

    // `renderer` runs on the background thread; tests pass their own to decide what comes back and when.
    explicit Thumbnailer(QObject* parent = nullptr, Renderer renderer = &Thumbnailer::render);
    ~Thumbnailer() override;

    // The application's thumbnailer, owned by the application object; made on first use on the GUI thread.
    static Thumbnailer& shared();

    // Pixels per point of `screen`, or 2 when there is no screen (the safe choice for sharp previews).
    static double screenScale(const QScreen* screen);
    // The scale of the primary screen, by the rule above.
    static double mainScreenScale();

    // Asks for a preview of `file` that fits `pointSize` at `scale` pixels per point. `completion` runs later on
    // this object's thread, unless `receiver` is gone by then. Returns the request's tag.
    Tag request(const std::filesystem::path& file, QSizeF pointSize, double scale, QObject* receiver,
                Completion completion);

    // Withdraws a request that has not started rendering; its completion will not run. A request already being
    // rendered still answers, and the caller's tag check drops it. Safe from any thread.
    void cancel(Tag tag);

    // Renders synchronously on the calling thread; what the background thread does for each request.
    static QImage render(const std::filesystem::path& file, int maxPixelSize);

private:
    struct Job {
        Tag tag;
        std::filesystem::path file;
        int maxPixelSize;
        QPointer<QObject> receiver;
        Completion completion;
    };

    void runJobs();

    const Renderer m_renderer;
    void deliver(Job job, QImage image);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    Tag m_lastTag = 0;
    std::thread m_worker;
};
