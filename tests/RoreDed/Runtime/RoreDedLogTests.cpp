#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

TEST(RoreDedLog, PrefixesMessagesExactlyOnce)
{
    LogCapture log;
    roreDedLog("Queue is full, dropping oldest record");
    roreDedLog("[RoreDed] already prefixed");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[RoreDed] Queue is full, dropping oldest record",
                                                     "[RoreDed] already prefixed"}));
}

TEST(RoreDedLog, WritesNothingWhileTheDebugSwitchIsOff)
{
    LogCapture log;
    setDebugLogEnabled(false);
    roreDedLog("hidden");
    EXPECT_TRUE(log.lines().empty());
}

TEST(RoreDedLog, WritesWholeLinesToStandardOutputByDefault)
{
    bool wasEnabled = debugLogEnabled();
    setDebugLogEnabled(true);
    testing::internal::CaptureStdout();
    roreDedLog("to standard output");
    std::string written = testing::internal::GetCapturedStdout();
    setDebugLogEnabled(wasEnabled);
    EXPECT_EQ(written, "[RoreDed] to standard output\n");
}

TEST(RoreDedLog, ASinkThatThrowsDoesNotReachTheCaller)
{
    bool wasEnabled = debugLogEnabled();
    setDebugLogEnabled(true);
    RoreDedLogSink previous = setRoreDedLogSink([](const std::string&) { throw std::runtime_error("sink broke"); });
    EXPECT_NO_THROW(roreDedLog("message"));
    setRoreDedLogSink(std::move(previous));
    setDebugLogEnabled(wasEnabled);
}

// roreDedLog calls the sink it fetched outside its lock, so a client thread may still be writing a line through a
// capture's sink as the test that made it ends: the line must land in that capture's own lines, which outlive it,
// and nowhere else. (ASan showed a line pushed into a capture already destroyed, in a facade test's tear-down.)
TEST(RoreDedLog, ACaptureSinkFetchedBeforeTheCaptureWentStillHasSomewhereToWrite)
{
    LogCapture outer;
    RoreDedLogSink fetched;
    {
        LogCapture inner;
        fetched = setRoreDedLogSink(nullptr); // what roreDedLog holds while it runs the sink
        setRoreDedLogSink(fetched);
    }
    fetched("[RoreDed] a late line");
    EXPECT_FALSE(outer.contains("[RoreDed] a late line"));
    roreDedLog("after the inner capture");
    EXPECT_TRUE(outer.contains("[RoreDed] after the inner capture"));
}
