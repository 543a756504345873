#include "Support/HelperProgram.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace {

using namespace std::chrono_literals;

// How many times `part` occurs in `text`.
int occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

struct HelperStart {
    const char* what;
    // Run by sh with the path of a file that no start has made yet as $0; a ready helper prints a line, and every
    // start complains on its standard error.
    const char* script;
    std::chrono::milliseconds limit;
    bool ready;
    // Why it is not ready, told once for each start that failed.
    const char* reason;
    int failedStarts;
};

const HelperStart helperStarts[] = {
    {"loses a race on its first start only",
     R"(echo "lost a race" >&2; if [ -e "$0" ]; then echo ready; exec sleep 600; fi; touch "$0"; exit 1)", 30s, true,
     "before it was ready", 0},
    {"always ends at its start", R"(echo "lost a race" >&2; exit 1)", 30s, false, "exited with status 1 before", 3},
    {"always crashes at its start", R"(echo "lost a race" >&2; kill -SEGV $$)", 30s, false, "killed by signal 11", 3},
    // A hung helper is not started again: waiting for it once more would only make a failing run slower.
    {"runs without ever providing", R"(echo "lost a race" >&2; exec sleep 600)", 300ms, false,
     "was not ready within 300 ms", 1},
};

} // namespace

TEST(HelperProgramTest, AHelperIsReadyOnceItProvidesAndOneThatEndsFirstIsStartedAgainAFewTimesAtMost)
{
    for (const HelperStart& start : helperStarts) {
        SCOPED_TRACE(start.what);
        const TemporaryDirectory folder;
        const HelperProgram helper({"sh", "-c", start.script, (folder / "started-before").string()}, {},
                                   HelperProgram::hasPrintedALine, start.limit);
        EXPECT_EQ(helper.isReady(), start.ready) << helper.whyNot();
        EXPECT_EQ(occurrences(helper.whyNot(), start.reason), start.failedStarts) << helper.whyNot();
        // What the helper wrote is kept for each failed start.
        EXPECT_EQ(occurrences(helper.whyNot(), "lost a race"), start.failedStarts) << helper.whyNot();
    }
}

TEST(HelperProgramTest, AProgramThatIsNotInstalledIsTriedOnce)
{
    const HelperProgram helper({"vemblark-no-such-helper"}, {}, HelperProgram::hasPrintedALine);
    EXPECT_FALSE(helper.isReady());
    EXPECT_EQ(occurrences(helper.whyNot(), "could not be started"), 1) << helper.whyNot();
}

TEST(HelperProgramTest, AHelperIsStoppedWhenTheObjectGoes)
{
    pid_t pid = -1;
    {
        const HelperProgram helper({"sh", "-c", "echo $$; exec sleep 600"}, {}, HelperProgram::hasPrintedALine);
        ASSERT_TRUE(helper.isReady()) << helper.whyNot();
        pid = std::stoi(helper.firstLine());
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    // Ended and reaped: the id names no process of ours any more.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}
