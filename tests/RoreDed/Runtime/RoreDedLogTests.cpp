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
