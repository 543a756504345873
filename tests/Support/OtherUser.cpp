/*
 * Lets a test running as the superuser try things as an ordinary user. The ids are looked up in
 * the parent, a forked child switches to them and does the work, and the parent judges its exit
 * status together with the text it reported.
 */
#include "OtherUser.h"

#include "ForkedChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

std::optional<uid_t> otherUser()
{
    if (::geteuid() != 0)
        return std::nullopt;
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || nobody->pw_uid == 0)
        return std::nullopt;
    return nobody->pw_uid;
}

gid_t groupOf(uid_t user)
{
    const struct passwd* entry = ::getpwuid(user);
    return entry ? entry->pw_gid : static_cast<gid_t>(user);
}

bool becomeUser(uid_t user, gid_t group)
{
    // The user id changes last: once it is given up, the process may no longer change its groups.
    return ::setgroups(0, nullptr) == 0 && ::setgid(group) == 0 && ::setuid(user) == 0;
}

bool userCanRead(uid_t user, const std::filesystem::path& file)
{
    const gid_t group = groupOf(user);
    ForkedChildResult result = runInForkedChild([&](int report) {
        if (!becomeUser(user, group))
            _exit(2);
        // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
        const int descriptor = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (::write(report, descriptor >= 0 ? "1" : "0", 1) != 1)
            _exit(3);
    });
    return WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0 && result.report == "1";
}

void runBoundByPermissions(const std::function<void()>& body)
{
    const std::optional<uid_t> other = otherUser();
    if (!other) {
        body();
        return;
    }
    const gid_t group = groupOf(*other);
    ForkedChildResult result = runInForkedChild([&](int report) {
        if (!becomeUser(*other, group))
            _exit(2);
        body();
        // The child's test results live in its own copy of memory, so the verdict has to be
        // reported for the parent to fail too.
        const char* verdict = ::testing::Test::HasFailure() ? "failed" : "passed";
        if (::write(report, verdict, std::strlen(verdict)) < 0)
            _exit(3);
    });
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << "wait status " << result.status;
    EXPECT_EQ(result.report, "passed") << "the steps failed as the second user (uid " << *other << ")";
}
