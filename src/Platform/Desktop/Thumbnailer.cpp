#include "Platform/Desktop/Thumbnailer.h"

#include "Platform/Image/ImageSource.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace {

constexpr double scaleWithoutScreen = 2.0;

QImage imageFromBitmap(const Bitmap& bitmap)
{
    const QImage::Format format = bitmap.hasAlpha() ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    // The wrapping image borrows the pixels; copy() makes it own them before the bitmap goes.
    QImage image(bitmap.pixels.data(), bitmap.width, bitmap.height, static_cast<qsizetype>(bitmap.rowBytes()), format);
    QImage owned = image.copy();
    if (!bitmap.iccProfile.empty()) {
        const QColorSpace space = QColorSpace::fromIccProfile(QByteArray(
            reinterpret_cast<const char*>(bitmap.iccProfile.data()), static_cast<qsizetype>(bitmap.iccProfile.size())));
        if (space.isValid()) {
            owned.setColorSpace(space);
            owned.convertToColorSpace(QColorSpace::SRgb);
        }
    }
    return owned;
}

} // namespace

Thumbnailer::Thumbnailer(QObject* parent, Renderer renderer)
    : QObject(parent)
    , m_renderer(std::move(renderer))
    , m_worker([this] { runJobs(); })
{
}

Thumbnailer::~Thumbnailer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    // Once the worker has stopped nothing posts to this object any more; answers still queued die with it.
    m_worker.join();
}

Thumbnailer& Thumbnailer::shared()
{
    // Owned by the application object, so it stops with it; a later application gets a new one.
    static QPointer<Thumbnailer> thumbnailer;
    if (thumbnailer.isNull())
        thumbnailer = new Thumbnailer(QCoreApplication::instance());
    return *thumbnailer;
}

double Thumbnailer::screenScale(const QScreen* screen)
{
    return screen ? screen->devicePixelRatio() : scaleWithoutScreen;
}

double Thumbnailer::mainScreenScale()
{
    return screenScale(QGuiApplication::primaryScreen());
}

Thumbnailer::Tag Thumbnailer::request(const std::filesystem::path& file, QSizeF pointSize, double scale,
                                      QObject* receiver, Completion completion)
{
    const double longerSide = std::max(pointSize.width(), pointSize.height()) * scale;
    const int maxPixelSize = std::max(1, static_cast<int>(std::lround(longerSide)));
    Tag tag = 0;
    {
        std::lock_guard lock(m_mutex);
        tag = ++m_lastTag;
        m_jobs.push_back(Job{tag, file, maxPixelSize, receiver, std::move(completion)});
    }
    m_wake.notify_one();
    return tag;
}

void Thumbnailer::cancel(Tag tag)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_jobs, [tag](const Job& job) { return job.tag == tag; });
}

QImage Thumbnailer::render(const std::filesystem::path& file, int maxPixelSize)
{
    const std::unique_ptr<ImageSource> source = ImageSource::open(file);
    if (!source)
        return {};
    const std::optional<Bitmap> bitmap = source->decodeThumbnail(maxPixelSize);
    if (!bitmap)
        return {};
    return imageFromBitmap(*bitmap);
}

void Thumbnailer::runJobs()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Only a hint off the receiver's thread, but it saves decoding for a view that is already gone; deliver()
        // makes the real check.
        if (job.receiver.isNull())
            continue;
        QImage image = m_renderer(job.file, job.maxPixelSize);
        QMetaObject::invokeMethod(
            this,
            [this, job = std::move(job), image = std::move(image)]() mutable {
                deliver(std::move(job), std::move(image));
            },
            Qt::QueuedConnection);
    }
}

void Thumbnailer::deliver(Job job, QImage image)
{
    // The receiver is tested here, on its own thread, where it cannot vanish while the completion runs.
    if (job.receiver.isNull())
        return;
    job.completion(job.tag, std::move(image));
}
