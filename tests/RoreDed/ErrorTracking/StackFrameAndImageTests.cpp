/*
 * Checks how stack frames and loaded images become property dictionaries, and the text helpers
 * they rest on: hexadecimal addresses, UUIDs, architecture names and demangled symbols. Frames and
 * images are joined by the "image_addr" text, which the image provider matches against what is
 * loaded in the running process. The provider tests therefore take real load addresses from
 * dladdr() and wrap them in minimal frames, alone or inside exception dictionaries. The debugger
 * test stands apart: it forks a child and traces it, so that detection is tried against a real
 * tracer.
 */
#include "RoreDed/ErrorTracking/RoreDedBinaryImageInfo.h"
#include "RoreDed/ErrorTracking/RoreDedDebugImageProvider.h"
#include "RoreDed/ErrorTracking/RoreDedDebugUtils.h"
#include "RoreDed/ErrorTracking/RoreDedExecutablePath.h"
#include "RoreDed/ErrorTracking/RoreDedStackFrame.h"
#include "RoreDed/ErrorTracking/RoreDedSymbolNames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <link.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The load address of the image that holds the address, as the loader reports it.
uint64_t loadAddressOf(const void* address)
{
    Dl_info info{};
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. After a failed lookup the zeroed info makes the
    // result 0.
    EXPECT_NE(dladdr(address, &info), 0);
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

RoreDedProperties frameInImage(uint64_t imageAddress)
{
    return RoreDedProperties{{"image_addr", hexAddressText(imageAddress)}};
}

} // namespace

TEST(StackFrame, DictionaryHoldsOnlyWhatTheFrameKnows)
{
    // The platform and the in_app flag appear even for a frame with nothing but an address, and
    // the address is padded to 16 digits.
    RoreDedStackFrame bare;
    bare.instructionAddress = 0x1A2B;
    EXPECT_EQ(bare.toDictionary(), (RoreDedProperties{{"instruction_addr", "0x0000000000001a2b"},
                                                      {"platform", "native"},
                                                      {"in_app", false}}));

    // The values are positional: instruction address, module, package, image address, in_app,
    // function, symbol address. Module and package are both texts, so swapping them would compile
    // and only fail the comparison below.
    const RoreDedStackFrame full{0x7fffdeadbeef, "libc.so.6", "/lib/libc.so.6", 0x7fff00000000, true, "abort",
                                 0x7fffdeadbe00};
    EXPECT_EQ(full.toDictionary(), (RoreDedProperties{{"instruction_addr", "0x00007fffdeadbeef"},
                                                      {"platform", "native"},
                                                      {"in_app", true},
                                                      {"module", "libc.so.6"},
                                                      {"package", "/lib/libc.so.6"},
                                                      {"image_addr", "0x00007fff00000000"},
                                                      {"function", "abort"},
                                                      {"symbol_addr", "0x00007fffdeadbe00"}}));
}

TEST(StackFrame, AddressTextsReadBackOnlyWhenWhollyHexadecimal)
{
    EXPECT_EQ(parseHexAddressText("0x00007fffdeadbeef"), 0x7fffdeadbeefULL);
    EXPECT_EQ(parseHexAddressText("0XFF"), 0xffULL);
    EXPECT_EQ(parseHexAddressText("ff"), 0xffULL);
    // The last text is 2^64, one more than 64 bits hold, so overflow is refused rather than
    // wrapped. "-1" and the trailing space matter because strtoull() would accept both.
    for (const char* text : {"", "0x", "0xfg", "zz", "0x1 ", "-1", "0x10000000000000000"})
        EXPECT_FALSE(parseHexAddressText(text)) << text;
}

TEST(BinaryImageInfo, DictionaryLeavesOutAbsentAndZeroLinkedAddresses)
{
    // Addresses turn into padded text in the dictionary, while the size stays a number.
    RoreDedBinaryImageInfo image{"/usr/bin/vemblark", std::nullopt, std::nullopt, 0x5555000, 0x3000, std::nullopt};
    const RoreDedProperties bare{{"type", "elf"},
                                 {"code_file", "/usr/bin/vemblark"},
                                 {"image_addr", "0x0000000005555000"},
                                 {"image_size", 0x3000}};
    EXPECT_EQ(image.toDictionary(), bare);
    // A link address of 0 counts the same as none, so the dictionary must not change.
    image.vmAddress = 0;
    EXPECT_EQ(image.toDictionary(), bare);

    image.vmAddress = 0x400000;
    image.uuid = "DEADBEEF-0000-0000-0000-000000000042";
    image.arch = "x86_64";
    RoreDedProperties full = bare;
    full["image_vmaddr"] = "0x0000000000400000";
    full["debug_id"] = "DEADBEEF-0000-0000-0000-000000000042";
    full["arch"] = "x86_64";
    EXPECT_EQ(image.toDictionary(), full);
}

TEST(BinaryImageInfo, IdentifierTextsAndArchitectureNames)
{
    EXPECT_EQ(formattedAsUUID("deadbeef00000000000000000000abcd"), "DEADBEEF-0000-0000-0000-00000000ABCD");
    EXPECT_EQ(formattedAsUUID("deadbeef-0000-0000-0000-00000000abcd"), "DEADBEEF-0000-0000-0000-00000000ABCD");
    // Only 32 digits, with or without dashes, are regrouped and put in upper case. Texts of 8 and
    // 40 digits come back untouched, lower case included.
    EXPECT_EQ(formattedAsUUID("deadbeef"), "deadbeef");
    EXPECT_EQ(formattedAsUUID("00112233445566778899aabbccddeeff00112233"), "00112233445566778899aabbccddeeff00112233");

    const uint8_t twenty[20] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The first 16 bytes count, so the text ends with 0C and the bytes 13 to 16 are dropped.
    EXPECT_EQ(uuidTextFromBytes(twenty, 20), "DEADBEEF-0102-0304-0506-0708090A0B0C");
    // With a length of 4 the rest is filled with zeros; the 1, 2, 3 that follow in the array must
    // not show up.
    EXPECT_EQ(uuidTextFromBytes(twenty, 4), "DEADBEEF-0000-0000-0000-000000000000");

    struct Case {
        uint64_t type, subtype;
        std::optional<std::string> arch;
    };
    // Both numbers decide: type 12 gives three names by subtype, and subtype 3 gives a name with
    // 0x01000007 but none with 7.
    for (const Case& each : std::vector<Case>{{12, 9, "armv7"},
                                              {12, 11, "armv7s"},
                                              {12, 7, "arm"},
                                              {0x01000007, 3, "x86_64"},
                                              {0x0100000C, 2, "arm64"},
                                              {7, 3, std::nullopt}})
        EXPECT_EQ(architectureName(each.type, each.subtype), each.arch) << each.type << "/" << each.subtype;
}

TEST(SymbolNames, AreDemangledBoundedAndTerminated)
{
    EXPECT_EQ(demangledName("_ZN3app4loadEv"), "app::load()");
    EXPECT_EQ(demangledName("plain_c_function"), "plain_c_function");
    EXPECT_EQ(demangledName(nullptr), "");
    const std::string huge(5000, 'x');
    EXPECT_EQ(demangledName(huge.c_str()).size(), maximumSymbolNameLength);
    // A long demangled name is cut, never in the middle of a UTF-8 sequence.
    std::string wide = "plain_" + std::string(maximumSymbolNameLength - 7, 'y') + "\xC3\xA9";
    // The text has 6 + (maximum - 7) = maximum - 1 single-byte characters, then a two-byte one
    // that straddles the limit. Cutting at the maximum would keep a lone C3 byte, so the result is
    // one byte shorter.
    EXPECT_EQ(demangledName(wide.c_str()), wide.substr(0, maximumSymbolNameLength - 1));
}

TEST(DebugImageProvider, FramesWithoutUsableImageAddressesGiveNoImages)
{
    EXPECT_TRUE(RoreDedDebugImageProvider::getDebugImages({}).empty());
    // In turn: a text that is not hexadecimal, a number in place of a text, and no image address.
    EXPECT_TRUE(RoreDedDebugImageProvider::getDebugImages({RoreDedProperties{{"image_addr", "zz"}},
                                                           RoreDedProperties{{"image_addr", 5}},
                                                           RoreDedProperties{{"function", "f"}}})
                    .empty());
    // A frame list with anything but dictionaries in it counts for nothing, even its valid frames.
    const RoreDedProperties libcFrame = frameInImage(loadAddressOf(reinterpret_cast<const void*>(&dladdr)));
    const RoreDedArray mixedFrames = {"not a frame", libcFrame};
    EXPECT_TRUE(RoreDedDebugImageProvider::getDebugImagesFromExceptions(
                    {RoreDedProperties{{"type", "E"}},
                     RoreDedProperties{{"stacktrace", RoreDedProperties{{"frames", "none"}}}},
                     RoreDedProperties{{"stacktrace", RoreDedProperties{{"frames", mixedFrames}}}}})
                    .empty());
    // The same libc frame in a clean list does give its image, which shows that the stray text
    // emptied the result above.
    EXPECT_EQ(RoreDedDebugImageProvider::getDebugImagesFromExceptions(
                  {RoreDedProperties{{"stacktrace", RoreDedProperties{{"frames", RoreDedArray{libcFrame}}}}}})
                  .size(),
              1u);
}

TEST(DebugImageProvider, NamesEachImageOnceInTheLoadersOrder)
{
    const uint64_t program = loadAddressOf(reinterpret_cast<const void*>(&loadAddressOf));
    const uint64_t library = loadAddressOf(reinterpret_cast<const void*>(&hexAddressText));
    // The library is named first and twice, so neither the frames' order nor a missing removal of
    // duplicates could produce the expected program, then library.
    const RoreDedArray images = RoreDedDebugImageProvider::getDebugImagesFromExceptions(
        {RoreDedProperties{{"stacktrace", RoreDedProperties{{"frames", RoreDedArray{frameInImage(library),
                                                                                    frameInImage(program)}}}}},
         RoreDedProperties{{"stacktrace", RoreDedProperties{{"frames", RoreDedArray{frameInImage(library)}}}}}});
    // ASSERT, since the indexing below needs both elements.
    ASSERT_EQ(images.size(), 2u);
    const auto& first = *images[0].getIf<RoreDedProperties>();
    const auto& second = *images[1].getIf<RoreDedProperties>();
    // The loader's own list gives the main program an empty name, yet the image must carry the
    // executable's path.
    EXPECT_EQ(first.at("code_file"), RoreDedValue(roreDedExecutablePath()));
    EXPECT_EQ(first.at("image_addr"), RoreDedValue(hexAddressText(program)));
    EXPECT_EQ(lastPathComponent(*second.at("code_file").getIf<std::string>()), "libroreded.so");
    EXPECT_EQ(second.at("image_addr"), RoreDedValue(hexAddressText(library)));
    EXPECT_EQ(first.count("arch"), 0u);
}

TEST(DebugUtils, ADebuggerIsSeenOnlyWhileOneTracesTheProcess)
{
    // This fails when the test program itself runs under a debugger or another tracer.
    EXPECT_FALSE(RoreDedDebugUtils::isDebuggerAttached());
    // A child that asks to be traced by this test, which is then its debugger until the child exits.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // Stopping hands control to the parent, whose waitpid() sees the stop without WUNTRACED
        // because the child is traced.
        raise(SIGSTOP);
        // The answer travels as the exit status, since an expectation failing in the child would
        // not reach the parent's results. _exit() skips the exit handlers copied from the test
        // program.
        _exit(RoreDedDebugUtils::isDebuggerAttached() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    // The null last argument resumes the child without delivering the SIGSTOP, so it goes on to
    // its check.
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
