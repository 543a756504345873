#include "App/TerminationSignals.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <unistd.h>

namespace {

struct SignalPair {
    int first;
    int second;
};

void PrintTo(const SignalPair& pair, std::ostream* out)
{
    *out << sigabbrev_np(pair.first) << " then " << sigabbrev_np(pair.second);
}

class TerminationSignalsTest : public testing::TestWithParam<SignalPair> {};

// A process whose quitting never ends (a conversion that does not stop, say): the first signal asks it to quit and
// the second, whichever of the three it is, ends it on the spot.
[[noreturn]] void quitThatHangsThenAnotherSignal(SignalPair pair)
{
    int argc = 1;
    char name[] = "termination-signals";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    bool quitAsked = false;
    TerminationSignals watcher([&quitAsked] { quitAsked = true; });
    if (!watcher.isWatching())
        _exit(2);
    ::raise(pair.first);
    while (!quitAsked)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ::raise(pair.second);
    _exit(0);
}

TEST_P(TerminationSignalsTest, ASecondSignalOfAnyKindEndsTheProcessAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SignalPair pair = GetParam();
    EXPECT_EXIT(quitThatHangsThenAnotherSignal(pair), testing::KilledBySignal(pair.second), "");
}

INSTANTIATE_TEST_SUITE_P(Pairs, TerminationSignalsTest,
                         testing::Values(SignalPair{SIGTERM, SIGTERM}, SignalPair{SIGTERM, SIGINT},
                                         SignalPair{SIGHUP, SIGTERM}, SignalPair{SIGINT, SIGHUP}),
                         [](const testing::TestParamInfo<SignalPair>& info) {
                             return std::string(sigabbrev_np(info.param.first)) + "Then" +
                                    sigabbrev_np(info.param.second);
                         });

} // namespace
