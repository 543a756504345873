/*
 * Checks how BeforeSendChain passes an event through a list of callbacks: in order, each on the
 * last one's result, until one returns an empty pointer or throws. Most tests set a chain, run a
 * fresh event from makeEvent and look at the returned pointer or its properties. The throwing
 * cases also capture the log and compare the whole message. The last test replaces the chain while
 * other threads run it.
 */
#include "RoreDed/BeforeSendChain.h"
#include "RoreDed/Models/RoreDedEvent.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Chain = BeforeSendChain<RoreDedEvent>;
using Event = std::shared_ptr<RoreDedEvent>;

Event makeEvent(std::string name = "clicked")
{
    return std::make_shared<RoreDedEvent>(std::move(name), "user-1", RoreDedProperties{}, RoreDedDate{},
                                          RoreDedUUID::v7());
}

} // namespace

TEST(BeforeSendChain, PassesEveryValueThroughUntilSet)
{
    Chain chain;
    Event event = makeEvent();
    // Comparing shared pointers checks that the very same object comes back, not an equal copy.
    EXPECT_EQ(chain.run(event), event);
}

TEST(BeforeSendChain, RunsTransformsInOrderEachOnThePreviousResult)
{
    Chain chain;
    chain.set({[](Event event) {
                   event->properties["first"] = true;
                   return event;
               },
               [](Event event) {
                   // Records whether the first callback's change was already there; in the reverse
                   // order it would be false.
                   event->properties["sawFirst"] = event->properties.contains("first");
                   return event;
               }});
    Event result = chain.run(makeEvent());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->properties.at("sawFirst"), RoreDedValue(true));
}

TEST(BeforeSendChain, StopsAtTheFirstDrop)
{
    Chain chain;
    int laterCalls = 0;
    // An empty pointer means the value is dropped, so the counter in the second callback must stay
    // at 0.
    chain.set({[](Event) { return Event(); },
               [&](Event event) {
                   ++laterCalls;
                   return event;
               }});
    EXPECT_FALSE(chain.run(makeEvent()));
    EXPECT_EQ(laterCalls, 0);
}

TEST(BeforeSendChain, MayReplaceTheValueWithAnother)
{
    Chain chain;
    Event replacement = makeEvent("replaced");
    chain.set({[&](Event) { return replacement; }});
    EXPECT_EQ(chain.run(makeEvent()), replacement);
}

TEST(BeforeSendChain, AnEmptyListRestoresPassThrough)
{
    Chain chain;
    chain.set({[](Event) { return Event(); }});
    // Without this second call the dropping callback would still be in place and the result would
    // be empty.
    chain.set({});
    EXPECT_TRUE(chain.run(makeEvent()));
}

TEST(BeforeSendChain, ATransformThatThrowsDropsTheValueWithADiagnosticInsteadOfEscaping)
{
    // The capture is created before the chain runs, so that the diagnostic lands in it.
    LogCapture log;
    Chain chain;
    int laterCalls = 0;
    chain.set({[](Event) -> Event { throw std::invalid_argument("bad property"); },
               [&](Event event) {
                   ++laterCalls;
                   return event;
               }});
    Event result;
    EXPECT_NO_THROW(result = chain.run(makeEvent()));
    EXPECT_FALSE(result);
    EXPECT_EQ(laterCalls, 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[RoreDed] beforeSend callback threw std::invalid_argument: "
                                                     "bad property. The event was dropped."}));
}

TEST(BeforeSendChain, SaysWhenAThrownValueGivesNoReason)
{
    LogCapture log;
    // The two names show up in the message, as "log beforeSend callback" and "The log was
    // dropped".
    Chain logChain("log beforeSend", "log");
    // An int carries no message text, so the diagnostic gives its type and a fixed phrase instead.
    logChain.set({[](Event) -> Event { throw 42; }});
    EXPECT_FALSE(logChain.run(makeEvent()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[RoreDed] log beforeSend callback threw int: No reason provided. "
                                                     "The log was dropped."}));
}

// Three threads keep running the chain while this one replaces it 200 times. A run may meet any of
// the versions, so the runners check no value.
TEST(BeforeSendChain, MayBeReplacedWhileOtherThreadsRunIt)
{
    Chain chain;
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0};
    std::vector<std::thread> runners;
    for (int t = 0; t < 3; ++t)
        runners.emplace_back([&] {
            while (!stop.load()) {
                chain.run(makeEvent());
                runs.fetch_add(1);
            }
        });
    for (int i = 0; i < 200; ++i)
        chain.set({[i](Event event) {
            event->properties["version"] = i;
            return event;
        }});
    // Waits for at least 100 finished runs, so the test cannot end before the runners have used
    // the chain.
    while (runs.load() < 100) {
        std::this_thread::yield();
    }
    stop.store(true);
    for (std::thread& runner : runners)
        runner.join();
    // The last replacement had i = 199, and that one must be in force once the runners have been
    // joined.
    EXPECT_EQ(chain.run(makeEvent())->properties.at("version"), RoreDedValue(199));
}
