// The push subscription handler in a child forked without exec while its parent waits for an answer: a real fork()
// child of this test process against a real HTTPS server on loopback, under a watchdog.
#include "RoreDed/Push/PushSubscriptionFixture.h"
#include "Support/ChildProgram.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class PushSubscriptionForkTests : public PushSubscriptionFixture {};

TEST_F(PushSubscriptionForkTests, AChildForkedWhileItsParentWaitsForAnAnswerRegistersOnAndOn)
{
    // The parent's request thread waits for the held answer at the fork. Once the parent has its answer, the child
    // registers for two people in a row, each waiting for and woken by its answer: a wait the parent's thread was in
    // at the fork never ends in the child, and must not keep the child's wakes from going through.
    auto held = std::make_unique<HeldAnswers>(server);
    auto handler = makeHandler();
    handler->registerDeviceToken("0aff", "org.example.app");
    ASSERT_TRUE(held->waitForArrivals(1));
    int parentDone[2];
    ASSERT_EQ(pipe(parentDone), 0);
    pid_t child = fork();
    if (child == 0) {
        char done = 0;
        if (read(parentDone[0], &done, 1) != 1)
            _exit(3);
        const char* people[] = {"person-2", "person-3"};
        for (int person = 0; person < 2; ++person) {
            setDistinctId(people[person]);
            handler->retryIfNeeded();
            if (!waitForDelivery(people[person]))
                _exit(1 + person);
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    held->release();
    EXPECT_TRUE(waitForDelivery("person-1"));
    (void)!write(parentDone[1], "x", 1);
    const std::optional<int> status = waitStatusWithin(child, 30s);
    close(parentDone[0]);
    close(parentDone[1]);
    int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    EXPECT_EQ(code, 0) << (code == 1   ? "the child's first registration was not delivered"
                           : code == 2 ? "the child's second registration was not delivered"
                                       : "the child did not end");
}

} // namespace
