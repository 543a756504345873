/*
 * Supplies batch tests with a fake converter, a log of notifications and a fixture that ties them
 * to a store, a queue and workers. fakeBatchServices routes the batch code's callbacks into the
 * converter and the log, which record under a mutex because workers may call from other threads.
 * Tests then pump the main queue until the workers are idle and read the records back as copies.
 */
#include "BatchTestSupport.h"

#include <fstream>
#include <string>

// Replaces an existing file; a count of 0 leaves an empty one.
void writeBytes(const std::filesystem::path& path, std::size_t count)
{
    std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

// The path is copied first because replace_extension changes it in place. Sources that differ only
// in their extension share one output: a.png and a.jpg both give a.out.
std::filesystem::path FakeConverter::outputFor(const std::filesystem::path& source)
{
    return std::filesystem::path(source).replace_extension(".out");
}

// The call is recorded first, so failed conversions appear in the record too. A listed failure
// returns before any output is written.
ConversionResult FakeConverter::convert(const std::filesystem::path& source, const BatchConversionSettings& settings)
{
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({source, settings});
    }
    // The hook runs after the lock is released, so it can block or read calls() without holding up
    // other conversions.
    if (onConvert)
        onConvert(source);
    // The failures and sizes are read without the lock, so a test must set them before conversions
    // start on other threads.
    if (const auto failure = failures.find(source); failure != failures.end())
        return failure->second;
    const auto size = outputSizes.find(source);
    writeBytes(outputFor(source), size != outputSizes.end() ? size->second : defaultOutputSize);
    return outputFor(source);
}

std::vector<ConversionCall> FakeConverter::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<std::filesystem::path> FakeConverter::sources() const
{
    std::vector<std::filesystem::path> sources;
    // calls() takes the lock itself and returns a copy; locking here as well would take the same
    // mutex twice.
    for (const ConversionCall& call : calls())
        sources.push_back(call.source);
    return sources;
}

void NotificationLog::add(int64_t fileCount, int64_t savedBytes)
{
    std::lock_guard lock(m_mutex);
    m_notifications.push_back({fileCount, savedBytes});
}

void NotificationLog::addFailure(int64_t failedFiles, const std::filesystem::path& firstFailedFile,
                                 const std::string& firstFailure)
{
    std::lock_guard lock(m_mutex);
    // Only the file name is kept, so expectations do not depend on the temporary folder's path.
    m_failures.push_back({failedFiles, firstFailedFile.filename().string(), firstFailure});
}

std::vector<Notification> NotificationLog::notifications() const
{
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

std::vector<FailureReport> NotificationLog::failures() const
{
    std::lock_guard lock(m_mutex);
    return m_failures;
}

// The callbacks hold references and the workers a pointer, so all three arguments must outlive the
// returned services and any run that uses them.
BatchServices fakeBatchServices(FakeConverter& converter, NotificationLog& log, BatchWorkers& workers)
{
    BatchServices services;
    services.convertImage = [&converter](const std::filesystem::path& source, const BatchConversionSettings& settings) {
        return converter.convert(source, settings);
    };
    services.sendBatchCompletionNotification = [&log](int64_t fileCount, int64_t savedBytes) {
        log.add(fileCount, savedBytes);
    };
    services.reportFailures = [&log](int64_t failedFiles, const std::filesystem::path& firstFailedFile,
                                     const std::string& firstFailure) {
        log.addFailure(failedFiles, firstFailedFile, firstFailure);
    };
    services.workers = &workers;
    return services;
}

// Returns false if workers are still running at the deadline, leaving queued work undone. If they
// are idle from the start, the limit plays no part.
bool pumpUntilIdle(ManualMainQueue& queue, const BatchWorkers& workers, std::chrono::milliseconds limit)
{
    // A run that ends posts nothing to wake the pump, so it looks again every few milliseconds.
    constexpr std::chrono::milliseconds slice{5};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (workers.running() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        queue.runNext(slice);
    }
    // The last worker may have posted work just before it ended, so the queue is emptied once more
    // after the count reaches zero.
    queue.runPending();
    return true;
}

// The folder must be declared before the defaults, and the defaults before the store, because
// members are initialised in declaration order and each is built from the one before.
BatchTest::BatchTest()
    : m_defaults(QString::fromStdString((m_folder / "defaults").string()))
    , m_store(m_defaults)
{
}

// The body runs before any member is destroyed, so work still in flight can finish while the
// queue, the store and the folder exist. A timeout is reported as a test failure.
BatchTest::~BatchTest()
{
    EXPECT_TRUE(pumpUntilIdle(m_mainQueue, m_workers));
}

std::filesystem::path BatchTest::makeFile(const std::string& name, std::size_t bytes)
{
    const std::filesystem::path path = m_folder / name;
    writeBytes(path, bytes);
    return path;
}

// Returns the first item with this source. If there is none, the test is marked as failed but goes
// on with an empty item, which is static so that the returned reference stays valid.
const QueueItem& BatchTest::itemFor(const std::filesystem::path& source) const
{
    for (const QueueItem& item : m_store.queueItems()) {
        if (item.sourceURL == source)
            return item;
    }
    static const QueueItem none;
    ADD_FAILURE() << "no item for " << source;
    return none;
}
