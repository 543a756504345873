/*
 * Checks that copies of the process's own memory turn protected, unmapped and stalled pages into
 * error codes or shortened copies, and pins the exact results of the small helpers for offsets,
 * byte order, strings, system values and version text. The memory tests lay out pages with known
 * contents, so each copied byte can be predicted from its offset. Where a system call must be
 * refused or a read may hang, the work runs in a forked child that sends its findings back as
 * text, and the parent compares that text. A machine that can't provide the needed sandbox or FUSE
 * mount skips those tests.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncByteOrder.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncError.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncStallFreeReads.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncTaskMemory.h"
#include "RDCrashReporter/Source/Foundation/RDCrashHostInfo.h"
#include "RDCrashReporter/Source/Async/RDCrashSysctl.h"
#include "Support/ForkedChild.h"
#include "Support/Fuse/FuseMount.h"
#include "Support/Sandbox.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Three pages: readable, unreadable (PROT_NONE), and unmapped.
class BadPages : public ::testing::Test {
protected:
    void SetUp() override {
        m_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* mapping = mmap(nullptr, 3 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        m_base = static_cast<std::uint8_t*>(mapping);
        for (std::size_t index = 0; index < m_page; index++) {
            // The value wraps every 256 bytes, so the byte at offset n is n & 0xff. The tests
            // derive their expected bytes from this.
            m_base[index] = static_cast<std::uint8_t>(index);
        }
        ASSERT_EQ(mprotect(m_base + m_page, m_page, PROT_NONE), 0);
        // The third page is given back so that a bad address comes in two kinds: mapped but
        // protected, which reads as RDCRASH_ERR_ACCESS, and not mapped, which reads as
        // RDCRASH_ERR_NOT_FOUND.
        ASSERT_EQ(munmap(m_base + 2 * m_page, m_page), 0);
    }
    // Two pages are left to release, as SetUp already unmapped the third.
    void TearDown() override { munmap(m_base, 2 * m_page); }

    // Works on integers, so it can also name addresses in the protected and the unmapped page
    // without touching them.
    std::uint64_t address(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(m_base) + offset; }

    // What the reads of the three pages and of a long buffer (longer than one pass of any copy) come to.
    std::string describeReads(const std::vector<std::uint8_t>& longBuffer) const {
        // The results are gathered as text instead of being asserted here, because this also runs
        // in a forked child, where a failed expectation would be recorded in the child's copy of
        // the test state and not in the parent's.
        const rdcrash_task_t self = rdcrash_async_task_self();
        std::uint8_t bytes[16] = {};
        std::string description;
        // Puts a space after every number, the last one included, so the expected text ends in a
        // space too.
        const auto note = [&](std::uint64_t value) { description += std::to_string(value) + " "; };
        note(rdcrash_async_task_memcpy(self, address(100), 4, bytes, sizeof bytes));
        note(bytes[0]);
        note(rdcrash_async_task_memcpy(self, address(m_page), 0, bytes, 1));
        note(rdcrash_async_task_memcpy(self, address(2 * m_page), 0, bytes, 1));
        // Four bytes lie in the readable page and four in the protected one.
        note(rdcrash_async_task_memcpy(self, address(m_page - 4), 0, bytes, 8));
        std::vector<std::uint8_t> destination(3 * m_page);
        rdcrash_error_t error = RDCRASH_ERR_NONE;
        // Asks for everything from offset 10 to the end of the third page, so the copy has to stop
        // by itself at the first page boundary.
        note(rdcrash_async_task_copy_prefix(self, address(10), destination.data(), destination.size() - 10, &error));
        note(error);
        // The last byte the prefix copy delivers: destination index m_page - 11 comes from source
        // offset m_page - 1.
        note(destination[m_page - 11]);
        std::vector<std::uint8_t> copy(longBuffer.size());
        note(rdcrash_async_task_memcpy(self, reinterpret_cast<std::uintptr_t>(longBuffer.data()), 0, copy.data(),
                                       copy.size()));
        note(copy == longBuffer);
        return description;
    }

    std::size_t m_page = 0;
    std::uint8_t* m_base = nullptr;
};

TEST_F(BadPages, CopiesReadableMemoryAndReportsBadPagesWithoutFaulting) {
    const rdcrash_task_t self = rdcrash_async_task_self();
    std::uint8_t bytes[16] = {};
    EXPECT_EQ(rdcrash_async_task_memcpy(self, address(100), 4, bytes, sizeof bytes), RDCRASH_ERR_NONE);
    // Base offset 100 plus the separate offset 4 gives source byte 104, which holds 104.
    EXPECT_EQ(bytes[0], 104);
    EXPECT_EQ(rdcrash_async_task_memcpy(self, address(m_page), 0, bytes, 1), RDCRASH_ERR_ACCESS);
    EXPECT_EQ(rdcrash_async_task_memcpy(self, address(2 * m_page), 0, bytes, 1), RDCRASH_ERR_NOT_FOUND);
    // A copy that runs from good memory into the unreadable page fails whole.
    EXPECT_EQ(rdcrash_async_task_memcpy(self, address(m_page - 4), 0, bytes, 8), RDCRASH_ERR_ACCESS);
}

TEST_F(BadPages, PrefixCopyStopsAtTheFirstBadPage) {
    std::vector<std::uint8_t> destination(3 * m_page);
    rdcrash_error_t error = RDCRASH_ERR_NONE;
    // With 4096-byte pages, 4086 bytes are copied, from offset 10 through 4095. The error still
    // says why the rest is absent, so a short copy and an error come together.
    EXPECT_EQ(rdcrash_async_task_copy_prefix(rdcrash_async_task_self(), address(10), destination.data(),
                                             destination.size() - 10, &error),
              m_page - 10);
    EXPECT_EQ(error, RDCRASH_ERR_ACCESS);
    EXPECT_EQ(destination[0], 10);
    EXPECT_EQ(destination[m_page - 11], static_cast<std::uint8_t>(m_page - 1));
}

// A sandbox that refuses process_vm_readv (as container runtimes' filters do) leaves the own memory readable, with
// the same results and the same refusals of bad pages.
TEST_F(BadPages, OwnMemoryReadsTheSameInASandboxThatRefusesProcessVmReadv) {
    // The odd 7 bytes leave a last piece that fills no whole page.
    std::vector<std::uint8_t> longBuffer(300 * 1024 + 7);
    std::iota(longBuffer.begin(), longBuffer.end(), std::uint8_t{3});
    // Taken before the fork and without the filter, as the baseline for the child. The refusal is
    // set up in the child alone, so this process goes on as before.
    const std::string outside = describeReads(longBuffer);
    const ForkedChildResult child = runInForkedChild([&](int report) {
        std::string reason;
        const std::string inside =
            refuseProcessVmReadv(&reason) ? describeReads(longBuffer) : "unavailable " + reason;
        ssize_t written = write(report, inside.data(), inside.size());
        (void)written;
    });
    if (child.report.starts_with("unavailable")) {
        GTEST_SKIP() << child.report;
    }
    EXPECT_EQ(child.report, outside);
    // Pins the baseline itself, since two equally wrong descriptions would also match. With
    // 4096-byte pages it is "0 104 7 8 7 4086 7 255 0 1 ": 7 is the access error, 8 is not found,
    // and the final 1 means the long copy was identical.
    EXPECT_EQ(outside, "0 104 7 8 7 " + std::to_string(m_page - 10) + " 7 " + std::to_string((m_page - 1) & 0xff)
                           + " 0 1 ");
}

// The parameter says whether the child refuses process_vm_readv before it copies. Both values must
// give the same result.
class PagesOfAStoppedServer : public ::testing::TestWithParam<bool> {};

// Past a touched and an untouched anonymous page, a file of a FUSE server that stopped answering is mapped, none of
// its pages in memory: the own memory is copied up to the file's first page, which counts as unreadable instead of
// holding the copy for good in the kernel, through process_vm_readv or (in a sandbox that refuses it) a pipe.
TEST_P(PagesOfAStoppedServer, CopyStopsBeforeTheFilesPagesThatAreNotInMemory) {
    const bool sandboxed = GetParam();
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    TemporaryDirectory directory;
    std::filesystem::create_directories(directory / "backing");
    std::filesystem::create_directories(directory / "mount");
    std::ofstream(directory / "backing" / "data") << std::string(4 * page, 'f');
    // Outlives the children, which may be held in it.
    FuseMount mount(directory / "backing", directory / "mount", {});
    if (!mount.isMounted()) {
        GTEST_SKIP() << "this machine mounts no FUSE file system: " << mount.whyNot();
    }
    auto* region = static_cast<std::uint8_t*>(
        mmap(nullptr, 6 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    const int file = open((directory / "mount" / "data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // MAP_FIXED replaces the last four of the six anonymous pages, which puts the file directly
    // behind them: page 0 will be touched, page 1 stays untouched, and pages 2 to 5 belong to the
    // file.
    ASSERT_NE(mmap(region + 2 * page, 4 * page, PROT_READ, MAP_SHARED | MAP_FIXED, file, 0), MAP_FAILED);
    close(file);
    std::memset(region, 7, page);
    unsigned char residency[6] = {};
    ASSERT_EQ(mincore(region, 6 * page, residency), 0);
    // Skips the touched page 0 and looks at the other five. A file page already in memory could be
    // copied without asking the server, and the expected stopping point would no longer hold.
    if (std::count(residency + 1, residency + 6, 1) != 0) {
        munmap(region, 6 * page);
        GTEST_SKIP() << "the kernel holds pages of the untouched memory or of the file";
    }
    // Comes after the open and the mapping, which need a server that still answers.
    mount.stopAnswering();
    // A copy held in the kernel would hang the whole test run, so it happens in a child with a
    // time limit of 20 seconds.
    const ForkedChildResult child = runInForkedChild(
        [&](int report) {
            std::string reason;
            if (sandboxed && !refuseProcessVmReadv(&reason)) {
                const std::string unavailable = "unavailable " + reason;
                ssize_t written = write(report, unavailable.data(), unavailable.size());
                (void)written;
                return;
            }
            // As a report does once the other threads stand still.
            rdcrash_async_stall_free_look_again();
            // Filled with 1 so that a 0 found later must have been copied from the untouched page
            // and can't be left over from the start.
            std::vector<std::uint8_t> destination(4 * page, 1);
            rdcrash_error_t error = RDCRASH_ERR_NONE;
            const std::size_t copied = rdcrash_async_task_copy_prefix(
                rdcrash_async_task_self(), reinterpret_cast<std::uintptr_t>(region) + 10, destination.data(),
                destination.size(), &error);
            const std::string found = std::to_string(copied) + " " + std::to_string(error) + " "
                                      + std::to_string(destination[0]) + " " + std::to_string(destination[page]);
            ssize_t written = write(report, found.data(), found.size());
            (void)written;
        },
        std::chrono::seconds(20));
    // The server is revived and the region released before the checks below, which may leave the
    // test early.
    mount.answerAgain();
    munmap(region, 6 * page);
    if (child.report.starts_with("unavailable")) {
        GTEST_SKIP() << child.report;
    }
    ASSERT_FALSE(WIFSIGNALED(child.status)) << "held, and killed";
    // With 4096-byte pages this is 8182 bytes: two pages less the starting offset of 10. The 7
    // comes from the touched page, and the 0 from offset 10 of the untouched one.
    EXPECT_EQ(child.report, std::to_string(2 * page - 10) + " " + std::to_string(RDCRASH_ERR_ACCESS) + " 7 0");
}

INSTANTIATE_TEST_SUITE_P(Roads, PagesOfAStoppedServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughAPipe" : "ThroughProcessVmReadv"; });

TEST(AsyncTaskMemory, OffsetsThatWrapAreRefusedBeforeTouchingTheTask) {
    std::uint64_t sum = 0;
    EXPECT_TRUE(rdcrash_async_address_apply_offset(10, -10, &sum));
    EXPECT_EQ(sum, 0U);
    // A null result pointer is accepted when just the verdict matters. Here 10 - 11 would fall
    // below zero.
    EXPECT_FALSE(rdcrash_async_address_apply_offset(10, -11, nullptr));
    EXPECT_FALSE(rdcrash_async_address_apply_offset(UINT64_MAX, 1, nullptr));
    EXPECT_TRUE(rdcrash_async_address_apply_offset(UINT64_MAX - 1, 1, nullptr));
    // The double negative expects success: UINT64_MAX less 2^63 is 2^63 - 1, which is in range.
    // INT64_MIN is the edge case because its magnitude doesn't fit in a signed 64-bit value.
    EXPECT_FALSE(rdcrash_async_address_apply_offset(UINT64_MAX, INT64_MIN, nullptr) == false);
    EXPECT_FALSE(rdcrash_async_address_apply_offset(0, INT64_MIN, nullptr));

    std::uint8_t byte = 0;
    // 5 - 6 wraps, and the error differs from those for bad pages, which tells a refused offset
    // from a failed read.
    EXPECT_EQ(rdcrash_async_task_memcpy(rdcrash_async_task_self(), 5, -6, &byte, 1), RDCRASH_ERR_NO_MEMORY);
    EXPECT_EQ(rdcrash_async_task_memcpy(rdcrash_async_task_self(), UINT64_MAX, 1, &byte, 1), RDCRASH_ERR_NO_MEMORY);
}

TEST(AsyncTaskMemory, TypedReadsConvertThroughTheByteOrder) {
    // The expected values assume a little-endian host, where the bytes lie in memory as 08 07 06
    // 05 04 03 02 01.
    const std::uint64_t stored = 0x0102030405060708ULL;
    const auto at = reinterpret_cast<std::uintptr_t>(&stored);
    const rdcrash_task_t self = rdcrash_async_task_self();
    std::uint8_t byte = 0;
    std::uint16_t half = 0;
    std::uint32_t word = 0;
    std::uint64_t wide = 0;
    EXPECT_EQ(rdcrash_async_task_read_uint8(self, at, 0, &byte), RDCRASH_ERR_NONE);
    EXPECT_EQ(byte, 0x08);
    // The bytes 08 07 read natively as 0x0708, and the swap turns that into 0x0807.
    EXPECT_EQ(rdcrash_async_task_read_uint16(self, &rdcrash_async_byteorder_swapped, at, 0, &half), RDCRASH_ERR_NONE);
    EXPECT_EQ(half, 0x0807);
    // Offset 4 selects the bytes 04 03 02 01, which give 0x01020304 in little-endian order.
    EXPECT_EQ(rdcrash_async_task_read_uint32(self, rdcrash_async_byteorder_little_endian(), at, 4, &word),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(word, 0x01020304U);
    EXPECT_EQ(rdcrash_async_task_read_uint64(self, rdcrash_async_byteorder_big_endian(), at, 0, &wide),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(wide, 0x0807060504030201ULL);
}

TEST(AsyncError, MessagesAreFixedAndUnknownCodesAreNamedSo) {
    EXPECT_STREQ(rdcrash_async_strerror(RDCRASH_ERR_NONE), "No error");
    EXPECT_STREQ(rdcrash_async_strerror(RDCRASH_ERR_OUTPUT), "Output file can not be opened (or written to)");
    EXPECT_STREQ(rdcrash_async_strerror(RDCRASH_ERR_INVALID_DATA),
                 "The input data is in an unknown or invalid format.");
    EXPECT_STREQ(rdcrash_async_strerror(static_cast<rdcrash_error_t>(10)), "Unhandled error code");
}

TEST(AsyncString, ComparisonsAndCopiesMatchTheLibrary) {
    EXPECT_EQ(rdcrash_async_strncmp("__TEXT", "__TEXT_EXEC", 6), 0);
    // The seventh character decides: the terminator of the shorter name against an underscore.
    EXPECT_NE(rdcrash_async_strncmp("__TEXT", "__TEXT_EXEC", 7), 0);
    // The limit exceeds both strings, so the comparison has to end at the terminator.
    EXPECT_EQ(rdcrash_async_strncmp("ab", "ab", 16), 0);
    EXPECT_EQ(rdcrash_async_strcmp("abc", "abc"), 0);
    // Characters compare as unsigned bytes, giving 255 - 1 = 254. Signed ones would give -2 and
    // reverse the order.
    EXPECT_EQ(rdcrash_async_strcmp("a\xff", "a\x01"), 0xff - 0x01);
    EXPECT_LT(rdcrash_async_strcmp("ab", "abc"), 0);

    char buffer[8] = "xxxxxxx";
    rdcrash_async_memset(buffer, 'y', 0);
    EXPECT_STREQ(buffer, "xxxxxxx");
    rdcrash_async_memset(buffer, 'y', 3);
    rdcrash_async_memcpy(buffer + 3, "zz", 2);
    EXPECT_STREQ(buffer, "yyyzzxx");
    EXPECT_EQ(rdcrash_async_strnlen(buffer, 4), 4U);
    EXPECT_EQ(rdcrash_async_strnlen(buffer, 100), 7U);
}

TEST(Sysctl, ValidUtf8PrefixStopsBeforeTheFirstBadSequence) {
    const std::uint8_t accented[] = {'a', 0xC3, 0xA9, 0xFF};
    // C3 A9 is one complete two-byte character, while FF can't occur in UTF-8, so three bytes
    // count.
    EXPECT_EQ(rdcrash_sysctl_valid_utf8_bytes_max(accented, 4), 3U);
    const std::uint8_t marked[] = {0xEF, 0xBB, 0xBF, 'x'};
    // A leading byte order mark counts as ordinary valid text.
    EXPECT_EQ(rdcrash_sysctl_valid_utf8_bytes_max(marked, 4), 4U);
    const std::uint8_t truncated[] = {'a', 'b', 0xE2, 0x82};
    // E2 announces three bytes but just two are there, so the cut falls before the unfinished
    // character.
    EXPECT_EQ(rdcrash_sysctl_valid_utf8_bytes_max(truncated, 4), 2U);
    const std::uint8_t terminated[] = {'o', 'k', 0, 'x', 0};
    // This variant takes no length and stops at the first zero byte.
    EXPECT_EQ(rdcrash_sysctl_valid_utf8_bytes(terminated), 2U);
}

TEST(Sysctl, KernelValuesComeFromThisSystem) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    char* release = rdcrash_sysctl_string("kern.osrelease");
    ASSERT_NE(release, nullptr);
    EXPECT_STREQ(release, names.release);
    // The returned string belongs to the caller and is released with free.
    std::free(release);

    std::int32_t value = 0;
    ASSERT_TRUE(rdcrash_sysctl_int("hw.logicalcpu_max", &value));
    EXPECT_EQ(value, sysconf(_SC_NPROCESSORS_CONF));
    ASSERT_TRUE(rdcrash_sysctl_int("hw.physicalcpu_max", &value));
    EXPECT_GE(value, 1);
    ASSERT_TRUE(rdcrash_sysctl_int("hw.cputype", &value));
    EXPECT_EQ(value, std::string(names.machine) == "aarch64" ? 0x0100000C : 0x01000007);
    ASSERT_TRUE(rdcrash_sysctl_int("sysctl.proc_native", &value));
    EXPECT_EQ(value, 1);

    // Cleared first, so that the ENOENT below must come from the failed lookup.
    errno = 0;
    EXPECT_EQ(rdcrash_sysctl_string("kern.no_such_value"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(rdcrash_sysctl_int("kern.no_such_value", &value));
}

TEST(HostInfo, ReleaseTextIsReadAsThreeNumbers) {
    const RDCrashHostInfoVersion full = RDCrashHostInfo("24.1.0").darwinVersion();
    EXPECT_EQ(full.major, 24U);
    EXPECT_EQ(full.minor, 1U);
    EXPECT_EQ(full.revision, 0U);

    // Capturing starts before the object is built, so the warning is caught whether construction
    // or darwinVersion() prints it.
    testing::internal::CaptureStderr();
    const RDCrashHostInfoVersion partial = RDCrashHostInfo("24").darwinVersion();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[RDCrashReporter] Unexpected kern.osrelease string format: 24\n");
    EXPECT_EQ(partial.major, 24U);
    // Parts absent from the text read as 0, while the major number that could be read is kept.
    EXPECT_EQ(partial.minor, 0U);

    const auto current = RDCrashHostInfo::currentHostInfo();
    ASSERT_NE(current, nullptr);
    utsname names{};
    uname(&names);
    // strtoull stops at the first character that is no digit, so a release such as "6.8.0" yields
    // 6.
    EXPECT_EQ(current->darwinVersion().major, std::strtoull(names.release, nullptr, 10));
}

} // namespace
