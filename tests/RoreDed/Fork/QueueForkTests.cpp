// Upload queues in children forked without exec: a child forked while its parent sends a batch, and one that lives on
// after its parent. Real fork() children of this test process.
#include "RoreDed/Queue/QueueFolderPresence.h"
#include "RoreDed/Queue/QueueSenderLock.h"
#include "RoreDed/Queue/RoreDedQueue.h"
#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "RoreDed/Support/TextRecordEndpoint.h"
#include "Support/ChildProgram.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Text records whose upload, in the parent, stays in the endpoint's hands, on the queue's thread, until the test
// lets it answer; in a child, it is answered at once and its records are written to a pipe.
class HeldUploads {
public:
    HeldUploads()
    {
        if (pipe(m_childUploads) != 0)
            ADD_FAILURE() << "no pipe";
    }
    ~HeldUploads()
    {
        answerParentsUpload();
        for (int end : m_childUploads)
            if (end >= 0)
                close(end);
    }

    QueueEndpoint<std::string> endpoint()
    {
        QueueEndpoint<std::string> endpoint = textRecordEndpoint();
        endpoint.send = [this](const std::vector<std::string>& records, RoreDedUploadCompletion completion) {
            if (getpid() != m_parent) {
                for (const std::string& record : records)
                    (void)!write(m_childUploads[1], (record + "\n").data(), record.size() + 1);
                m_childSent = true;
                completion(RoreDedUploadInfo{200, std::nullopt, std::nullopt});
                return;
            }
            std::unique_lock lock(m_mutex);
            m_parentSending = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_parentMayAnswer; });
            lock.unlock();
            completion(RoreDedUploadInfo{200, std::nullopt, std::nullopt});
        };
        return endpoint;
    }

    bool waitUntilParentSends()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_parentSending; });
    }

    void answerParentsUpload()
    {
        std::lock_guard lock(m_mutex);
        m_parentMayAnswer = true;
        m_changed.notify_all();
    }

    bool childSent() const { return m_childSent; }

    // In the parent, once the child has ended: every record the child uploaded, one per line.
    std::string childUploads()
    {
        close(std::exchange(m_childUploads[1], -1));
        std::string text;
        char buffer[256];
        for (ssize_t got; (got = read(m_childUploads[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    }

private:
    const pid_t m_parent = getpid();
    int m_childUploads[2] = {-1, -1};
    std::atomic<bool> m_childSent{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_parentSending = false;
    bool m_parentMayAnswer = false;
};

class QueueForkTests : public StorageEnvironment {
protected:
    std::shared_ptr<RoreDedQueue<std::string>> makeQueue(QueueEndpoint<std::string> endpoint)
    {
        RoreDedStorage storage(*config);
        auto queue = RoreDedQueue<std::string>::make(config, storage, std::move(endpoint), nullptr, loop, clock);
        queue->start(true, true);
        return queue;
    }

    std::shared_ptr<RoreDedConfig> config = std::make_shared<RoreDedConfig>("token", "https://h.example");
    std::shared_ptr<roreded::ManualClock> clock
        = std::make_shared<roreded::ManualClock>(RoreDedDate(std::chrono::seconds(1738315800)));
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>(clock);
};

TEST_F(QueueForkTests, AChildForkedWhileItsParentSendsABatchSendsItsOwnOnceTheParentIsDone)
{
    HeldUploads uploads;
    auto queue = makeQueue(uploads.endpoint());
    ASSERT_TRUE(queue->add("parent's record"));
    queue->flush();
    ASSERT_TRUE(uploads.waitUntilParentSends());

    pid_t child = fork();
    if (child == 0) {
        // The folder is the parent's to send from until its batch is answered: the child tries again meanwhile.
        queue->add("child's record");
        for (int attempt = 0; attempt < 200 && !uploads.childSent(); ++attempt) {
            queue->flush();
            std::this_thread::sleep_for(50ms);
        }
        _exit(uploads.childSent() ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // Answered only once fork() has returned here: a fork that waited for the batch would wait for good.
    uploads.answerParentsUpload();

    const std::optional<int> status = waitStatusWithin(child, 20s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the child did not end";
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "the child never sent a batch of its own";
    EXPECT_EQ(uploads.childUploads(), "child's record\n");
}

TEST(QueueFolderMarksForkTests, AChildForkedWithoutExecKeepsNoneOfItsParentsMarksOnAQueueFolder)
{
    // The parent, a process of its own, marks its presence and takes the right to send, then forks a child that
    // never uses the client and lives on; the parent is killed before it can let go of anything.
    TemporaryDirectory folder;
    int descriptor = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << "the child must come back to this process once its parent dies";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t parent = fork();
    if (parent == 0) {
        QueueFolderPresence presence(descriptor);
        std::unique_ptr<QueueSenderLock> sending = QueueSenderLock::tryTake(descriptor);
        pid_t child = sending ? fork() : -1;
        if (child <= 0) {
            // In the child, once fork() has returned: whatever it closes at the fork is closed.
            pid_t self = child == 0 ? getpid() : -1;
            (void)!write(ready[1], &self, sizeof self);
        }
        pause();
        _exit(0);
    }
    ASSERT_GT(parent, 0);
    close(ready[1]);
    pid_t child = -1;
    ASSERT_EQ(read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(ready[0]);
    ASSERT_GT(child, 0) << "the parent could not take the right to send";
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);

    // The child lives on: neither mark may live with it.
    std::unique_ptr<QueueSenderLock> sending = QueueSenderLock::tryTake(descriptor);
    QueueFolderPresence presence(descriptor);
    const bool othersPresent = presence.othersPresent();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    close(descriptor);
    EXPECT_TRUE(sending) << "the child kept its dead parent's right to send";
    EXPECT_FALSE(othersPresent) << "the child kept its dead parent's presence";
}

} // namespace
