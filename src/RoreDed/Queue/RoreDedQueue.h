#pragma once

#include "RoreDed/Network/Reachability.h"
#include "RoreDed/Queue/QueueEndpoint.h"
#include "RoreDed/Queue/RecordFiles.h"
#include "RoreDed/Queue/RoreDedFileBackedQueue.h"
#include "RoreDed/Queue/RoreDedQueueControl.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/MainLoop.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Runtime/SerialQueue.h"
#include "RoreDed/Storage/RoreDedStorage.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

// The most bytes of stored records one upload carries, before compression; a record larger than this goes alone.
// A batch is held in memory several times over while it is encoded and compressed, and a record may be up to
// 8 MiB, so a cap on the number of records alone let one upload of large events take a gigabyte.
inline constexpr size_t maximumBatchBytes = 4 * 1024 * 1024;

// The records of one batch and what to do once its answer is known: true deletes its files, false keeps them.
template<typename T>
struct RoreDedConsumerPayload {
    std::vector<T> records;
    std::function<void(bool)> completion;
};

// The persistent batching upload queue of one endpoint. `add` writes the record to a file of its own on the
// caller's thread; batches are read, decoded and handed to the endpoint on the queue's serial queue, one at a
// time, and their files are deleted only once an answer is final. Flushes come from the depth reaching the
// threshold, a repeating timer on the main loop, the network becoming reachable, and `flush()`. Deferred work
// holds the queue weakly and does nothing once it is gone; the files wait for the next queue on the folder. Only a
// batch in flight is still settled by its answer then: the next queue would otherwise send an accepted one again.
template<typename T>
class RoreDedQueue : public std::enable_shared_from_this<RoreDedQueue<T>> {
public:
    // The queue's folder is inside the storage's folder.
    static std::shared_ptr<RoreDedQueue> make(std::shared_ptr<RoreDedConfig> config, const RoreDedStorage& storage,
                                              QueueEndpoint<T> endpoint,
                                              std::shared_ptr<Reachability> reachability,
                                              std::shared_ptr<roreded::MainLoop> mainLoop = roreded::MainLoop::shared(),
                                              std::shared_ptr<roreded::Clock> clock = roreded::Clock::system())
    {
        return std::shared_ptr<RoreDedQueue>(new RoreDedQueue(std::move(config), storage, std::move(endpoint),
                                                              std::move(reachability), std::move(mainLoop),
                                                              std::move(clock)));
    }

    void start(bool disableReachabilityForTesting, bool disableQueueTimerForTesting)
    {
        std::weak_ptr<RoreDedQueue> weak = this->weak_from_this();
        if (!disableReachabilityForTesting && m_reachability) {
            auto reachable = m_reachability->onReachable.subscribe([weak](const std::shared_ptr<Reachability>&) {
                if (auto queue = weak.lock())
                    queue->reachable();
            });
            auto unreachable = m_reachability->onUnreachable.subscribe([weak](const std::shared_ptr<Reachability>&) {
                if (auto queue = weak.lock())
                    queue->m_control.pauseForUnreachableNetwork();
            });
            {
                std::lock_guard lock(m_timerLock);
                m_reachableToken = std::move(reachable);
                m_unreachableToken = std::move(unreachable);
            }
            m_control.updatePauseState(m_reachability->connection(), m_config->dataMode);
            if (std::optional<ReachabilityError> error = m_reachability->startNotifier()) {
                roreDedLog("Error: Unable to monitor network reachability: " + error->description());
                m_control.unpause();
            }
        }
        if (!disableQueueTimerForTesting) {
            m_mainLoop->post([weak] {
                auto queue = weak.lock();
                if (!queue)
                    return;
                std::lock_guard lock(queue->m_timerLock);
                if (queue->m_stopped)
                    return;
                queue->m_timer = queue->m_mainLoop->scheduleRepeatingTimer(queue->m_timerInterval, [weak] {
                    if (auto queue = weak.lock())
                        queue->flush();
                });
            });
        }
    }

    // Ends the timer and the network subscriptions, and starts no batch from now on; the records stay on disk and
    // a batch in flight finishes (see waitForBatchInFlight).
    void stop()
    {
        {
            std::lock_guard lock(m_sendingLock);
            m_startsNoBatch = true;
        }
        std::shared_ptr<roreded::MainLoopTimer> timer;
        std::shared_ptr<RegistrationToken> reachable, unreachable;
        {
            std::lock_guard lock(m_timerLock);
            m_stopped = true;
            timer = std::move(m_timer);
            reachable = std::move(m_reachableToken);
            unreachable = std::move(m_unreachableToken);
        }
        if (timer)
            timer->invalidate();
    }

    // True when the record was stored on disk.
    bool add(const T& record)
    {
        if (!m_control.admitRecord())
            return false;
        std::optional<RoreDedData> data = m_endpoint.encode(record);
        if (!data) {
            roreDedLog("Tried to queue unserialisable record");
            return false;
        }
        RoreDedFileBackedQueue::AddResult stored = m_fileQueue.add(*data, m_configuredMaxQueueSize);
        if (!stored.success)
            return false;
        if (stored.evicted)
            roreDedLog("Queue is full, dropping oldest record");
        roreDedLog("Queued " + m_endpoint.describe(record) + ". Depth: " + std::to_string(depth()));
        flushIfOverThreshold();
        return true;
    }

    // Waits until the batch in flight, if any, has been answered and its answer acted on, or until the deadline;
    // true when none is left in flight. Polled: a condition variable's own lock, taken outside the fork gate,
    // could be copied held into a child forked meanwhile.
    bool waitForBatchInFlight(std::chrono::steady_clock::time_point deadline) const
    {
        for (;;) {
            {
                std::lock_guard lock(m_sendingLock);
                if (m_sendingBatch == 0)
                    return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Asks for one batch to be sent; returns at once.
    void flush()
    {
        if (std::optional<std::string> reason = m_control.pauseReason()) {
            roreDedLog("The queue is " + *reason);
            return;
        }
        take(m_control.limits().cap);
    }

    void flushIfOverThreshold()
    {
        if (depth() >= m_control.limits().flushAt)
            flush();
    }

    // Drops every record waiting on disk. A batch in flight is still answered, but its answer finds nothing left
    // to delete, and records added meanwhile stay.
    void clear() { m_fileQueue.clear(); }

    int64_t depth() const { return m_fileQueue.depth(); }
    const RoreDedQueueControl& control() const { return m_control; }
    // The records on disk, for moving records in from elsewhere.
    RoreDedFileBackedQueue& fileQueue() { return m_fileQueue; }

private:
    RoreDedQueue(std::shared_ptr<RoreDedConfig> config, const RoreDedStorage& storage,
                 QueueEndpoint<T> endpoint, std::shared_ptr<Reachability> reachability,
                 std::shared_ptr<roreded::MainLoop> mainLoop, std::shared_ptr<roreded::Clock> clock)
        : m_config(std::move(config))
        , m_endpoint(std::move(endpoint))
        , m_configuredMaxQueueSize(m_endpoint.maxQueueSize(*m_config))
        , m_timerInterval(std::chrono::duration_cast<RoreDedDuration>(
              std::chrono::duration<double>(m_endpoint.flushIntervalSeconds(*m_config))))
        , m_control({m_endpoint.initialCap(*m_config), m_endpoint.initialFlushAt(*m_config)},
                    m_endpoint.rateCapMax(*m_config), m_endpoint.rateCapWindowSeconds(*m_config), std::move(clock))
        , m_reachability(std::move(reachability))
        , m_mainLoop(std::move(mainLoop))
        , m_dispatchQueue(m_endpoint.dispatchQueueLabel)
        , m_fileQueue(storage.folder(), storage.url(m_endpoint.storageKey),
                      oldLocations(storage.appFolderUrl(), m_endpoint), std::max<int64_t>(1, m_configuredMaxQueueSize))
    {
    }

    static std::vector<std::filesystem::path> oldLocations(const std::filesystem::path& storageFolder,
                                                           const QueueEndpoint<T>& endpoint)
    {
        std::vector<std::filesystem::path> locations;
        for (StorageKey key : endpoint.oldStorageKeys)
            locations.push_back(storageFolder / rawValue(key));
        return locations;
    }

    void reachable()
    {
        if (m_control.updatePauseState(m_reachability->connection(), m_config->dataMode))
            flush();
    }

    void take(int64_t cap)
    {
        m_dispatchQueue.async([weak = this->weak_from_this(), cap] {
            auto queue = weak.lock();
            if (!queue || queue->m_control.pauseReason())
                return;
            uint64_t batch = 0;
            {
                std::lock_guard lock(queue->m_sendingLock);
                if (queue->m_startsNoBatch)
                    return;
                if (queue->m_sendingBatch) {
                    roreDedLog("Already flushing");
                    return;
                }
                batch = queue->m_sendingBatch = ++queue->m_lastBatch;
            }
            // One sender at a time for the folder, across processes: records are read, sent and removed under it.
            std::shared_ptr<QueueSenderLock> sending = queue->m_fileQueue.claimForSending();
            if (!sending) {
                roreDedLog("Another process is sending the queue's records");
                queue->endBatch(batch);
                return;
            }
            std::vector<RoreDedFileBackedQueue::Entry> entries
                = queue->m_fileQueue.peekEntries(static_cast<size_t>(cap), maximumBatchBytes);
            RoreDedConsumerPayload<T> payload;
            std::vector<std::string> ids;
            for (const RoreDedFileBackedQueue::Entry& entry : entries) {
                ids.push_back(entry.id);
                if (std::optional<T> record = queue->m_endpoint.decode(entry.data))
                    payload.records.push_back(std::move(*record));
            }
            payload.completion = [weak, ids = std::move(ids), sending, batch,
                                  folder = queue->m_fileQueue.folder()](bool finished) {
                if (auto queue = weak.lock())
                    queue->completeBatch(finished, ids, *sending, batch);
                else
                    completeBatchOfClosedQueue(finished, ids, folder.get(), *sending);
            };
            if (payload.records.empty())
                payload.completion(true);
            else
                queue->sendBatch(std::move(payload));
        });
    }

    void sendBatch(RoreDedConsumerPayload<T> payload)
    {
        roreDedLog("Sending batch of " + std::to_string(payload.records.size()) + " records to RoreDed");
        auto completion = payload.completion;
        size_t count = payload.records.size();
        m_endpoint.send(payload.records, [weak = this->weak_from_this(), completion, count](const RoreDedUploadInfo& info) {
            auto queue = weak.lock();
            if (!queue) {
                // Its client closed meanwhile, and with it the judgement of answers: a batch the server accepted
                // leaves, and any other stays for the next client to send and judge.
                completion(info.statusCode && *info.statusCode >= 200 && *info.statusCode <= 299);
                return;
            }
            // The status alone decides, whatever became of the answer's body: a final status arrived only once the
            // server had judged the records (a proxy refusing a large body answers 413 and closes at once), and a
            // transfer without one is retried.
            bool retriable = !info.statusCode || *info.statusCode == -1
                || queue->m_endpoint.isRetriableStatusCode(*info.statusCode);
            completion(queue->m_control.handleResult(info, retriable, count) == RoreDedQueueControl::BatchOutcome::remove);
        });
    }

    void completeBatch(bool finished, const std::vector<std::string>& ids, QueueSenderLock& sending, uint64_t batch)
    {
        if (finished && !ids.empty()) {
            m_fileQueue.remove(ids);
            roreDedLog("Completed!");
        }
        // Released before the next batch may start, which takes it again.
        sending.release();
        endBatch(batch);
    }

    // Settles a batch answered once its queue object is gone: a sent batch's files are deleted before the right to
    // send is let go of, so no next sender on the folder (the next client's queue, another process) takes them.
    static void completeBatchOfClosedQueue(bool finished, const std::vector<std::string>& ids,
                                           const platformfiles::PrivateFolder* folder, QueueSenderLock& sending)
    {
        if (finished && folder)
            for (const std::string& id : ids)
                deleteRecordFile(*folder, id);
        sending.release();
    }

    void endBatch(uint64_t batch)
    {
        std::lock_guard lock(m_sendingLock);
        if (m_sendingBatch == batch)
            m_sendingBatch = 0;
    }

    // In a child forked without exec: a batch the parent was sending is the parent's to finish, and a child
    // forked while it was read or sent would otherwise wait for it forever. Its failed answer, which may reach the
    // child later, ends nothing here. Where the client is off, nothing sends, and the lock may be held for good.
    void forgetParentsBatch()
    {
        std::lock_guard lock(m_sendingLock);
        m_sendingBatch = 0;
    }

    const std::shared_ptr<RoreDedConfig> m_config;
    const QueueEndpoint<T> m_endpoint;
    const int64_t m_configuredMaxQueueSize;
    const RoreDedDuration m_timerInterval;
    RoreDedQueueControl m_control;
    const std::shared_ptr<Reachability> m_reachability;
    const std::shared_ptr<roreded::MainLoop> m_mainLoop;

    mutable roreded::GatedMutex m_sendingLock;
    uint64_t m_sendingBatch = 0; // the batch being sent, or 0
    uint64_t m_lastBatch = 0;
    bool m_startsNoBatch = false; // stopped

    roreded::GatedMutex m_timerLock;
    std::shared_ptr<roreded::MainLoopTimer> m_timer;
    bool m_stopped = false;
    std::shared_ptr<RegistrationToken> m_reachableToken;
    std::shared_ptr<RegistrationToken> m_unreachableToken;

    SerialQueue m_dispatchQueue;
    RoreDedFileBackedQueue m_fileQueue;
    ForkHook m_forkHook{[this](bool clientWorks) {
        if (clientWorks)
            forgetParentsBatch();
    }};
};
