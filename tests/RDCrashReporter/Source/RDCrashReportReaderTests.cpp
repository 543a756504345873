// Reports made by protoc from text, so that the reader is not only checked against the project's own encoder.

#include "RDCrashReporter/Source/Formatter/RDCrashReportTextFormatter.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include "RDCrashReporter/Source/RDCrashReporterErrors.h"
#include "Support/CrashTestSupport.h"
#include "Support/ForkedChild.h"
#include "Support/ReportPacking.h"
#include "Support/ReportText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// For tests that edit sections and expect the result to decode. Cases that must fail go through
// withText or withBytes and call the reader themselves.
RDCrashReport decodedReport(const ReportText& text) { return decodedReportFromText(text.text()); }

// One damaged report and the error text it must give. The bytes come from a function, so they are
// built when the case runs and not when the list of cases is made. The expected description is
// compared as a prefix, because some messages end in a size that depends on the encoding.
struct InvalidCase {
    std::string name;
    std::function<Bytes()> reportBytes;
    std::string expectedDescription;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the object's bytes.
void PrintTo(const InvalidCase& invalidCase, std::ostream* stream) { *stream << invalidCase.name; }

// Applies one change to the sections of a valid report before protoc packs it, so that change is
// the one cause of a rejection.
Bytes withText(const std::function<void(ReportText&)>& change) {
    ReportText text;
    change(text);
    return reportFromText(text.text());
}

// Applies the change after packing, which is how the header and the length of the file can be
// damaged. Index 6 is the last letter of the magic and index 7 the version.
Bytes withBytes(const std::function<void(Bytes&)>& change) {
    Bytes bytes = reportFromText(ReportText().text());
    change(bytes);
    return bytes;
}

// Protobuf's wire form, for the enum values that the schema's text form cannot write: a varint field (a negative
// value takes ten bytes, as protobuf writes it) and a length-delimited field.
Bytes varintField(std::uint8_t field, std::int64_t value) {
    // The tag is the field number shifted by three with wire type 0 in the low bits. It is written
    // as one byte, which holds for field numbers up to 15; 16 would already set the continuation
    // bit.
    Bytes bytes{static_cast<std::uint8_t>(field << 3)};
    // The unsigned copy makes the shift bring in zeros, so the loop ends for negative values too:
    // -1 becomes 64 set bits, which take ten groups of seven.
    for (auto left = static_cast<std::uint64_t>(value);; left >>= 7) {
        // Lowest seven bits first, with the high bit set while more follow. 16777223 (0x1000007)
        // gives 0x87 0x80 0x80 0x08.
        bytes.push_back(static_cast<std::uint8_t>((left & 0x7f) | (left > 0x7f ? 0x80 : 0)));
        if (left <= 0x7f) {
            return bytes;
        }
    }
}

Bytes lengthDelimited(std::uint8_t field, const Bytes& content) {
    // Wire type 2, then the length in one byte, so the content may be at most 127 bytes long.
    // Field 8 gives the tag 0x42.
    Bytes bytes{static_cast<std::uint8_t>(field << 3 | 2), static_cast<std::uint8_t>(content.size())};
    bytes.insert(bytes.end(), content.begin(), content.end());
    return bytes;
}

// Takes the first operand by value, so a chain of sums grows a copy and leaves the named operands
// as they were. Fields laid end to end form a valid protobuf message.
Bytes operator+(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The system section (field 1) as ReportText writes it, with the given enum values.
Bytes systemInfoSection(std::int64_t operatingSystem, std::int64_t architecture) {
    const std::string version = "6.1.0";
    return lengthDelimited(1, varintField(1, operatingSystem) + lengthDelimited(2, Bytes(version.begin(), version.end()))
                                  + varintField(3, architecture) + varintField(4, 1797059945));
}

// The machine section (field 8) as ReportText writes it, with the given processor type encoding.
Bytes machineInfoSection(std::int64_t encoding) {
    // 16777223 is 0x1000007; with subtype 3 this is the processor that the reader also derives
    // from X86_64 when there is no machine section.
    const Bytes processor = varintField(1, encoding) + varintField(2, 16777223) + varintField(3, 3);
    return lengthDelimited(8, lengthDelimited(2, processor) + varintField(3, 2) + varintField(4, 4));
}

// ReportText's report with the system section, and the machine section when one is given, written by hand.
Bytes withSections(const Bytes& systemInfo, const std::optional<Bytes>& machineInfo) {
    // The two sections are removed from the text first. If they stayed, protobuf would merge the
    // appended bytes into them instead of reading the appended ones alone. Appending at the end
    // works because protobuf accepts fields in any order.
    ReportText text;
    text.systemInfo.clear();
    text.machineInfo.clear();
    return reportFromText(text.text()) + systemInfo + machineInfo.value_or(Bytes{});
}

// The codes are 0 to count - 1, and the Mach exception is the last thing in the signal. The text
// therefore ends in " } }", which the test with 255 codes uses to find the place for one more.
std::string machExceptionWithCodes(std::size_t count) {
    std::string text = "signal { name: \"SIGSEGV\" code: \"SEGV_MAPERR\" address: 0 mach_exception { type: 1";
    for (std::size_t index = 0; index < count; ++index) {
        text += " codes: " + std::to_string(index);
    }
    return text + " } }";
}

std::vector<InvalidCase> invalidCases() {
    // The sizes in the messages count the bytes after the eight-byte header: ten bytes leave 2,
    // and a report cut to 108 leaves 100. The two 0xff bytes are a varint that does not end. Where
    // the size depends on how the text is packed, the expected description stops before the
    // number.
    return {
        {"empty", [] { return Bytes{}; }, "Could not decode truncated crash log"},
        {"header only", [] { return Bytes{'r', 'd', 'c', 'r', 'a', 's', 'h', 1}; },
         "Could not decode truncated crash log"},
        {"wrong magic", [] { return withBytes([](Bytes& bytes) { bytes[6] = 'X'; }); },
         "Could not decode invalid crash log header"},
        {"version 2", [] { return withBytes([](Bytes& bytes) { bytes[7] = 2; }); },
         "Could not decode unsupported crash report version: 2"},
        {"version 255", [] { return withBytes([](Bytes& bytes) { bytes[7] = 255; }); },
         "Could not decode unsupported crash report version: 255"},
        {"garbage message", [] { return Bytes{'r', 'd', 'c', 'r', 'a', 's', 'h', 1, 0xff, 0xff}; },
         "Could not decode crash report with size of 2 bytes."},
        {"truncated message", [] { return withBytes([](Bytes& bytes) { bytes.resize(108); }); },
         "Could not decode crash report with size of 100 bytes."},
        {"missing system info", [] { return withText([](ReportText& text) { text.systemInfo.clear(); }); },
         "Could not decode crash report with size of "},
        {"missing application info", [] { return withText([](ReportText& text) { text.applicationInfo.clear(); }); },
         "Could not decode crash report with size of "},
        {"missing signal", [] { return withText([](ReportText& text) { text.signal.clear(); }); },
         "Could not decode crash report with size of "},
        {"missing os version",
         [] {
             return withText([](ReportText& text) {
                 // Everything but the version is given, so the rejection comes from a required
                 // field missing inside a section that is itself present.
                 text.systemInfo = "system_info { operating_system: LINUX architecture: X86_64 timestamp: 1 }";
             });
         },
         "Could not decode crash report with size of "},
        {"no threads", [] { return withText([](ReportText& text) { text.threads.clear(); }); },
         "Crash report is missing thread state information"},
        {"no images", [] { return withText([](ReportText& text) { text.images.clear(); }); },
         "Crash report is missing binary image information"},
        {"15-byte report identifier",
         [] {
             return withText([](ReportText& text) {
                 // Fifteen characters, one short of the sixteen bytes an identifier must have.
                 text.reportInfo = R"(report_info { user_requested: true uuid: "0123456789abcde" })";
             });
         },
         "Report UUID value is not a standard 16 bytes"},
        {"256 Mach exception codes",
         [] { return withText([](ReportText& text) { text.signal = machExceptionWithCodes(256); }); },
         "Crash report includes too many Mach Exception codes"},
        {"architecture outside the schema",
         [] { return withSections(systemInfoSection(5, -1), machineInfoSection(1)); },
         "Crash report has an unknown architecture"},
        {"architecture outside the schema without machine info",
         [] { return withSections(systemInfoSection(5, 7), std::nullopt); }, "Crash report has an unknown architecture"},
        {"unknown architecture without machine info",
         [] {
             return withText([](ReportText& text) {
                 // Without the machine section the processor has to come from the architecture,
                 // and an unknown one gives none. Unlike the two cases before it, this value is in
                 // the schema, so protoc can write it from text.
                 text.machineInfo.clear();
                 text.systemInfo = R"(system_info { os_version: "6.1" architecture: ARCHITECTURE_UNKNOWN
                                                    timestamp: 1 })";
             });
         },
         "Crash report has an unknown architecture"},
    };
}

// Carries nothing but the parameter; each case builds its report inside the test body.
class InvalidReport : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidReport, IsRejectedWithAnInvalidReportError) {
    const auto result = RDCrashReport::initWithData(GetParam().reportBytes());
    // Ends the test here if the report was accepted, since the lines below need an error to look
    // at.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain(), "RDCrashReporterErrorDomain");
    EXPECT_EQ(result.error().code(), RDCrashReporterErrorCrashReportInvalid);
    ASSERT_TRUE(result.error().localizedDescription());
    // rfind with position 0 can match at the start alone, so this is a test for a prefix: "Could
    // not decode crash report with size of " matches whatever number follows.
    EXPECT_EQ(result.error().localizedDescription()->rfind(GetParam().expectedDescription, 0), 0U)
        << *result.error().localizedDescription();
}

INSTANTIATE_TEST_SUITE_P(Damaged, InvalidReport, testing::ValuesIn(invalidCases()),
                         [](const testing::TestParamInfo<InvalidCase>& info) {
                             // GoogleTest accepts letters, digits and underscores in the names of
                             // parameterised tests, and the names must be unique. "15-byte report
                             // identifier" becomes "15_byte_report_identifier", so two case names
                             // must not differ in punctuation alone.
                             std::string name = info.param.name;
                             for (char& character : name) {
                                 // The cast keeps a negative char from reaching isalnum, for which
                                 // the behaviour would be undefined.
                                 if (!std::isalnum(static_cast<unsigned char>(character))) {
                                     character = '_';
                                 }
                             }
                             return name;
                         });

TEST(ReportReader, DecodesEverySectionOfAValidReport) {
    const RDCrashReport report = decodedReport(ReportText());
    // The identifier's bytes are the ASCII characters 0 to 9 and a to f, hence 30 to 39 and 61 to
    // 66 in hexadecimal. The image identifier below has the same bytes, printed without hyphens.
    EXPECT_EQ(report.uuidRef()->string(), "30313233-3435-3637-3839-616263646566");
    EXPECT_EQ(report.systemInfo().operatingSystemBuild(), "#1 SMP");
    EXPECT_EQ(report.systemInfo().architecture(), RDCrashReportArchitectureX86_64);
    EXPECT_EQ(report.applicationInfo().applicationIdentifier(), "org.vemblark.Vemblark");
    EXPECT_EQ(report.applicationInfo().applicationMarketingVersion(), "1.2");
    EXPECT_EQ(report.processInfo()->parentProcessName(), "bash");
    EXPECT_EQ(report.processInfo()->parentProcessID(), 30U);
    EXPECT_EQ(report.signalInfo().name(), "SIGSEGV");
    // The default signal has no Mach exception, so the accessor must give nothing instead of an
    // empty one.
    EXPECT_FALSE(report.machExceptionInfo());
    EXPECT_EQ(report.threads()[0].stackFrames()[0].symbolInfo()->endAddress(), 4198500U);
    EXPECT_EQ(report.threads()[1].threadNumber(), 1);
    EXPECT_EQ(report.images()[0].imageUUID(), "30313233343536373839616263646566");
    EXPECT_EQ(report.exceptionInfo()->exceptionName(), "std::logic_error");
    EXPECT_EQ(report.exceptionInfo()->stackFrames()->size(), 1U);
    const std::string customData = R"({"distinct_id":"a"})";
    // Compared as bytes, since custom data is not a text to the reader even when it holds JSON.
    EXPECT_EQ(report.customData(), Bytes(customData.begin(), customData.end()));
}

// The processor's type encoding with a value that the schema does not list is read as unset, as protobuf's own
// readers do; the value is never loaded as the enum type it does not belong to.
TEST(ReportReader, ProcessorEncodingOutsideTheSchemaReadsAsItsDefault) {
    // 99 is the one value out of place; the architecture is a listed one, so the report as a whole
    // stays acceptable.
    const Bytes bytes = withSections(systemInfoSection(5, 1), machineInfoSection(99));
    const auto report = RDCrashReport::initWithData(bytes);
    // The message is evaluated only when the assertion fails, so a good report is not asked for
    // its error.
    ASSERT_TRUE(report.ok()) << report.error().localizedDescription().value_or("");
    EXPECT_EQ(report->machineInfo()->processorInfo().typeEncoding(), RDCrashReportProcessorTypeEncodingUnknown);
    // The type beside the unknown encoding must still be read as written.
    EXPECT_EQ(report->machineInfo()->processorInfo().type(), 16777223U);
    EXPECT_EQ(report->systemInfo().architecture(), RDCrashReportArchitectureX86_64);
}

// The operating system is kept as written, also a value the schema does not list, and the text names it by number.
TEST(ReportReader, OperatingSystemOutsideTheSchemaIsKeptAsWritten) {
    // The enumerator is converted to the integer type of the other values, because a braced list
    // in a range-for needs a single element type. It is the listed value among three unlisted
    // ones.
    for (const std::int32_t written : {-1, 6, 99, std::int32_t{RDCrashReportOperatingSystemLinux}}) {
        const auto report =
            RDCrashReport::initWithData(withSections(systemInfoSection(written, 1), machineInfoSection(1)));
        ASSERT_TRUE(report.ok()) << written << report.error().localizedDescription().value_or("");
        EXPECT_EQ(report->systemInfo().operatingSystem(), written);
        // A listed system is printed by its name, so the text with the number is looked for in the
        // other three: -1 must give "Unknown (-1)".
        if (written != RDCrashReportOperatingSystemLinux) {
            const std::string text =
                RDCrashReportTextFormatter::stringValueForCrashReport(report.value(), RDCrashReportTextFormatStandard);
            EXPECT_NE(text.find("OS Version:      Unknown (" + std::to_string(written) + ")"), std::string::npos)
                << text;
        }
    }
}

// The fuzzing finding: a real crash report whose architecture was rewritten to -1 (ten bytes, as protobuf writes a
// negative number), which loaded an out-of-range enum; protoc reads the field as unknown, the required field as
// missing. The file also seeds the fuzz target (Fuzz/regressions).
TEST(ReportReader, ArchitectureOfMinusOneIsRejected) {
    // Opened as binary, so that no byte of the report is translated on the way in.
    std::ifstream file(crashTestDataDirectory() / "Fuzz" / "regressions" / "architecture-minus-one.rdcrash", std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A file that could not be opened reads as no bytes, which the reader would also reject.
    // Stopping here tells a missing file from the rejection this test is about.
    ASSERT_FALSE(bytes.empty());
    const auto report = RDCrashReport::initWithData(bytes);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().localizedDescription(), "Crash report has an unknown architecture");
}

TEST(ReportReader, ReportWithoutProcessInfoDecodesWithoutIt) {
    ReportText text;
    // The process section is optional, unlike the system, application and signal sections, whose
    // removal makes a report invalid.
    text.processInfo.clear();
    const RDCrashReport report = decodedReport(text);
    EXPECT_FALSE(report.hasProcessInfo());
    EXPECT_FALSE(report.processInfo());
}

TEST(ReportReader, OptionalTextsWrittenEmptyStayPresentAndEmpty) {
    ReportText text;
    // Written as "" and not left out. An absent optional would not compare equal to "", so the
    // checks below tell the two apart.
    text.applicationInfo = R"(application_info { identifier: "a" version: "1" marketing_version: "" })";
    text.processInfo = R"(process_info { process_name: "" process_id: 1 process_path: "" parent_process_name: ""
                                         parent_process_id: 0 native: false })";
    const RDCrashReport report = decodedReport(text);
    EXPECT_EQ(report.applicationInfo().applicationMarketingVersion(), "");
    EXPECT_EQ(report.processInfo()->processName(), "");
    EXPECT_EQ(report.processInfo()->processPath(), "");
    // The start time was left out of the text, so it must be absent while the empty texts beside
    // it are present.
    EXPECT_FALSE(report.processInfo()->processStartTime());
}

TEST(ReportReader, MissingOptionalSectionsAndFieldsAreAbsent) {
    ReportText text;
    text.reportInfo.clear();
    text.exception.clear();
    text.customData.clear();
    // The address is the largest 64-bit value, which a signed or narrower reading would lose. The
    // signal has neither a message nor a Mach exception.
    text.signal = R"(signal { name: "#99" code: "#-3" address: 18446744073709551615 })";
    const RDCrashReport report = decodedReport(text);
    EXPECT_FALSE(report.uuidRef());
    EXPECT_FALSE(report.hasExceptionInfo());
    EXPECT_FALSE(report.customData());
    EXPECT_FALSE(report.signalInfo().crashInfoMessage());
    EXPECT_EQ(report.signalInfo().address(), std::numeric_limits<std::uint64_t>::max());
}

TEST(ReportReader, ProcessorComesFromTheArchitectureWhenThereIsNoMachineInfo) {
    ReportText text;
    // ReportText's architecture is X86_64, so the processor must come out as Mach type 0x1000007
    // with subtype 3.
    text.machineInfo.clear();
    const RDCrashReport report = decodedReport(text);
    EXPECT_FALSE(report.hasMachineInfo());
    const auto& processor = report.systemInfo().processorInfo();
    // Stops before the optional is dereferenced below.
    ASSERT_TRUE(processor);
    EXPECT_EQ(processor->typeEncoding(), RDCrashReportProcessorTypeEncodingMach);
    EXPECT_EQ(processor->type(), 0x1000007U);
    EXPECT_EQ(processor->subtype(), 3U);
}

TEST(ReportReader, TimestampZeroGivesNoDate) {
    ReportText text;
    // Zero is written here, not left out, and still counts as no time known. The operating system
    // and its build are left out: the first then reads as unknown, the second as absent, and the
    // report is still accepted.
    text.systemInfo = R"(system_info { os_version: "6.1" architecture: X86_64 timestamp: 0 })";
    const RDCrashReport report = decodedReport(text);
    EXPECT_FALSE(report.systemInfo().timestamp());
    EXPECT_FALSE(report.systemInfo().operatingSystemBuild());
    EXPECT_EQ(report.systemInfo().operatingSystem(), RDCrashReportOperatingSystemUnknown);
}

TEST(ReportReader, ImageWithEmptyIdentifierHasNoIdentifier) {
    ReportText text;
    // The identifier is written but empty. Unlike the optional texts of the application and
    // process sections, it counts as not there.
    text.images = R"(binary_images { base_address: 4096 size: 4096 name: "/lib/a.so" uuid: "" })";
    const RDCrashReport report = decodedReport(text);
    EXPECT_FALSE(report.images()[0].hasImageUUID());
    EXPECT_FALSE(report.images()[0].imageUUID());
}

TEST(ReportReader, AcceptsTwoHundredFiftyFiveMachExceptionCodesAboveThirtyTwoBits) {
    ReportText text;
    // 254 codes and the one inserted below make 255, the most that is accepted; the invalid cases
    // hold the report with 256.
    text.signal = machExceptionWithCodes(254);
    // Put in front of the closing braces of the Mach exception and the signal, so it becomes the
    // last code.
    text.signal.insert(text.signal.find(" } }"), " codes: 18446744073709551615");
    const RDCrashReport report = decodedReport(text);
    ASSERT_EQ(report.machExceptionInfo()->codes().size(), 255U);
    EXPECT_EQ(report.machExceptionInfo()->codes().back(), std::numeric_limits<std::uint64_t>::max());
}

// The reader reads no more than the reporter writes. These reports are packed by the reporter's own encoder: protoc
// would take long over reports this large.
constexpr std::size_t oversizedThreads = 600;
// Has to stay above RDCrashReportMaximumFrames, or no frame would be dropped and the test would
// show nothing.
constexpr std::size_t oversizedFrames = 600;
// The images of the crashed thread's kept frames count down from 4999 and must stay clear of the
// first RDCrashReportMaximumImages. If the two groups overlapped, the image count the test expects
// would be too high.
constexpr std::size_t oversizedImages = 5000;

// Images lie side by side, each 0x1000 bytes long: image 0 at 0x10000000, image 1 at 0x10001000.
// An address therefore belongs to exactly one of them.
std::uint64_t oversizedImageBase(std::size_t image) { return 0x10000000 + image * 0x1000; }
// The crashed thread's frames lie in the last images, in the opposite order; the exception's in the first ones.
std::uint64_t oversizedCrashedPc(std::size_t frame) { return oversizedImageBase(oversizedImages - 1 - frame) + 0x10; }
// Frame 2 gives 0x10002020. The offset differs from the crashed thread's 0x10, so a frame taken
// from the wrong stack shows up in a comparison.
std::uint64_t oversizedExceptionPc(std::size_t frame) { return oversizedImageBase(frame) + 0x20; }

// Writes the system and application sections, without which a report is rejected, and returns the
// sum of what the packers return. The caller adds the signal, the threads and the images, which
// are needed as well.
std::size_t packRequiredSections(rdcrash_async_file* file) {
    return packMessage(file, 1,
                       [](rdcrash_async_file* target) {
                           return packEnum(target, 1, 5) + packString(target, 2, "6.1.0") + packEnum(target, 3, 1)
                                  + packInt64(target, 4, 1797059945);
                       })
           + packMessage(file, 2, [](rdcrash_async_file* target) {
                 return packString(target, 1, "org.vemblark.Vemblark") + packString(target, 2, "1");
             });
}

// 600 threads, the crashed one last with 600 frames and 100 registers, every other one with 2 frames; an exception
// of 600 frames; 5,000 images.
Bytes oversizedReport() {
    return packReportFile([](rdcrash_async_file* file) {
        std::size_t size = packRequiredSections(file);
        for (std::size_t thread = 0; thread < oversizedThreads; ++thread) {
            // The crashed thread is number 599, well past the bound on threads, so a reader that
            // stopped at the bound would lose the one thread that matters most.
            const bool crashed = thread == oversizedThreads - 1;
            size += packMessage(file, 3, [&](rdcrash_async_file* target) {
                std::size_t threadSize = packUInt32(target, 1, static_cast<std::uint32_t>(thread));
                for (std::size_t frame = 0; frame < (crashed ? oversizedFrames : 2); ++frame) {
                    // The frames of the other threads lie in image 0, which is among the first
                    // images anyway, so they do not change which images are kept.
                    threadSize += packFrame(target, 2, crashed ? oversizedCrashedPc(frame) : 0x10000010, nullptr, 0);
                }
                // Written after the frames, so whoever goes through the bytes in order meets a
                // thread's frames before learning whether it crashed.
                threadSize += packBool(target, 3, crashed);
                // The crashed thread alone gets registers, more of them than the reader keeps.
                for (std::size_t index = 0; crashed && index < 100; ++index) {
                    threadSize += packRegister(target, "r", index);
                }
                return threadSize;
            });
        }
        for (std::size_t image = 0; image < oversizedImages; ++image) {
            // Images follow the threads, in ascending order, so the ones the crashed frames need
            // come at the very end of the list.
            size += packMessage(file, 4, [&](rdcrash_async_file* target) {
                return packUInt64(target, 1, oversizedImageBase(image)) + packUInt64(target, 2, 0x1000)
                       + packString(target, 3, "/l");
            });
        }
        size += packMessage(file, 5, [](rdcrash_async_file* target) {
            std::size_t exceptionSize = packString(target, 1, "std::bad_alloc") + packString(target, 2, "");
            // Added in a loop of separate statements, so the frames are written in order, which
            // the comparison with firstPcs relies on.
            for (std::size_t frame = 0; frame < oversizedFrames; ++frame) {
                exceptionSize += packFrame(target, 3, oversizedExceptionPc(frame), nullptr, 0);
            }
            return exceptionSize;
        });
        return size + packMessage(file, 6, [](rdcrash_async_file* target) {
                   return packString(target, 1, "SIGSEGV") + packString(target, 2, "SEGV_MAPERR")
                          + packUInt64(target, 3, 0);
               });
    });
}

// Reduces frames to their addresses, so that one comparison checks their number, their order and
// their values.
std::vector<std::uint64_t> pcsOf(const std::vector<RDCrashReportStackFrameInfo>& frames) {
    std::vector<std::uint64_t> pcs;
    for (const RDCrashReportStackFrameInfo& frame : frames) {
        pcs.push_back(frame.instructionPointer());
    }
    return pcs;
}

// Calls the same address function that filled the report, for frames 0 to count - 1. Equality with
// pcsOf then means that the first frames were kept, in order and without gaps.
std::vector<std::uint64_t> firstPcs(std::uint64_t (*pc)(std::size_t), std::size_t count) {
    std::vector<std::uint64_t> pcs;
    for (std::size_t frame = 0; frame < count; ++frame) {
        pcs.push_back(pc(frame));
    }
    return pcs;
}

TEST(ReportReader, AReportBeyondTheReportersBoundsIsReadUpToThemKeepingTheCrashedThreadAndTheImagesOfItsFrames) {
    const Bytes bytes = oversizedReport();
    ASSERT_FALSE(bytes.empty());
    // The bounds must hold in both modes; the second asks for no stack but the crashed thread's.
    for (const RDCrashReportStacks stacks : {RDCrashReportStacks::Every, RDCrashReportStacks::CrashedThreadOnly}) {
        SCOPED_TRACE(stacks == RDCrashReportStacks::Every ? "every stack" : "the crashed thread's stack only");
        const auto report = RDCrashReport::initWithData(bytes, stacks);
        ASSERT_TRUE(report.ok()) << report.error().localizedDescription().value_or("");
        const std::vector<RDCrashReportThreadInfo>& threads = report->threads();
        // The threads the writer can stop and the caller, then the crashed one that came later.
        ASSERT_EQ(threads.size(), RDCrashReportMaximumThreads + 1);
        // Thread numbers equal their position in the report, so this shows that the threads up to
        // the bound were kept without a gap.
        EXPECT_EQ(threads[RDCrashReportMaximumThreads - 1].threadNumber(),
                  static_cast<std::int64_t>(RDCrashReportMaximumThreads - 1));
        const RDCrashReportThreadInfo& crashed = threads.back();
        EXPECT_TRUE(crashed.crashed());
        // The original number 599 stays with the thread although its place in the list has
        // changed.
        EXPECT_EQ(crashed.threadNumber(), static_cast<std::int64_t>(oversizedThreads - 1));
        // Frame 0 lies in image 4999, at 0x11387010, and each further frame one image lower.
        EXPECT_EQ(pcsOf(crashed.stackFrames()), firstPcs(oversizedCrashedPc, RDCrashReportMaximumFrames));
        EXPECT_EQ(crashed.registers().size(), RDCrashReportMaximumRegisters);
        // The first thread has two frames in the report. With the crashed thread's stack alone
        // asked for, the thread is still listed but its stack is empty.
        EXPECT_EQ(threads.front().stackFrames().size(), stacks == RDCrashReportStacks::Every ? 2U : 0U);
        // The exception's frames are kept in both modes, as they belong to no thread.
        EXPECT_EQ(pcsOf(*report->exceptionInfo()->stackFrames()),
                  firstPcs(oversizedExceptionPc, RDCrashReportMaximumFrames));
        // The first images, and those that the kept frames of the crashed thread lie in.
        ASSERT_EQ(report->images().size(), RDCrashReportMaximumImages + RDCrashReportMaximumFrames);
        for (std::size_t frame = 0; frame < RDCrashReportMaximumFrames; ++frame) {
            const RDCrashReportBinaryImageInfo* image = report->imageForAddress(oversizedCrashedPc(frame));
            // Ends the test before a null image is dereferenced in the next check.
            ASSERT_NE(image, nullptr) << frame;
            // Each base occurs once, so it identifies the image. The address lookup must reach the
            // images kept from beyond the bound as well as the first ones.
            EXPECT_EQ(image->imageBaseAddress(), oversizedImageBase(oversizedImages - 1 - frame));
        }
    }
}

// A report whose exception is written `writings` times, each time with the next `framesPerWriting` frames.
Bytes reportWithExceptionWrittenOften(std::size_t writings, std::size_t framesPerWriting) {
    return packReportFile([=](rdcrash_async_file* file) {
        // One crashed thread without frames and one image: enough to be accepted, since a report
        // lacking either is rejected, and nothing that distracts from the exception.
        std::size_t size = packRequiredSections(file) + packMessage(file, 3, [](rdcrash_async_file* target) {
            return packUInt32(target, 1, 0) + packBool(target, 3, true);
        }) + packMessage(file, 4, [](rdcrash_async_file* target) {
            return packUInt64(target, 1, 0x10000000) + packUInt64(target, 2, 0x1000) + packString(target, 3, "/l");
        });
        for (std::size_t writing = 0; writing < writings; ++writing) {
            size += packMessage(file, 5, [=](rdcrash_async_file* target) {
                // Name and reason are the same in each writing, so merging the writings changes
                // the frames alone.
                std::size_t exceptionSize = packString(target, 1, "std::bad_alloc") + packString(target, 2, "");
                for (std::size_t frame = 0; frame < framesPerWriting; ++frame) {
                    // The frame numbers run on from one writing to the next: with 400 frames each,
                    // the second writing starts at frame 400.
                    exceptionSize +=
                        packFrame(target, 3, oversizedExceptionPc(writing * framesPerWriting + frame), nullptr, 0);
                }
                return exceptionSize;
            });
        }
        return size + packMessage(file, 6, [](rdcrash_async_file* target) {
                   return packString(target, 1, "SIGSEGV") + packString(target, 2, "SEGV_MAPERR")
                          + packUInt64(target, 3, 0);
               });
    });
}

// An exception written twice is one exception whose frames follow on from the first writing's (protobuf merges a
// message field written again into the first), so the frames kept are counted over both writings.
TEST(ReportReader, AnExceptionWrittenTwiceKeepsNoMoreFramesThanTheReporterWrites) {
    // Gives 800 frames in all. A count that started again at the second writing would let frames
    // in past the bound.
    const Bytes bytes = reportWithExceptionWrittenOften(2, 400);
    ASSERT_FALSE(bytes.empty());
    for (const RDCrashReportStacks stacks : {RDCrashReportStacks::Every, RDCrashReportStacks::CrashedThreadOnly}) {
        const auto report = RDCrashReport::initWithData(bytes, stacks);
        ASSERT_TRUE(report.ok()) << report.error().localizedDescription().value_or("");
        // The expected addresses run on without regard to where one writing ends, so frames that
        // replaced the earlier ones, or came in another order, would fail.
        EXPECT_EQ(pcsOf(*report->exceptionInfo()->stackFrames()),
                  firstPcs(oversizedExceptionPc, RDCrashReportMaximumFrames));
    }
}

// A Mach exception's codes, each written as a field of its own or all packed in one.
Bytes reportWithMachExceptionCodes(std::size_t count, bool packed, std::size_t writings = 1) {
    // Each writing is a whole signal section with count codes in its Mach exception, so the number
    // of codes in the report is count times writings. Every code is 1000, which makes the two ways
    // of writing them comparable.
    return packReportFile([=](rdcrash_async_file* file) {
        std::size_t size =
            packRequiredSections(file) + packMessage(file, 3, [](rdcrash_async_file* target) {
                return packUInt32(target, 1, 0) + packFrame(target, 2, 0x10000010, nullptr, 0)
                       + packBool(target, 3, true);
            }) + packMessage(file, 4, [](rdcrash_async_file* target) {
                return packUInt64(target, 1, 0x10000000) + packUInt64(target, 2, 0x1000) + packString(target, 3, "/l");
            });
        // Repeats field 6 itself, not just the Mach exception inside it.
        for (std::size_t writing = 0; writing < writings; ++writing) {
            size += packMessage(file, 6, [=](rdcrash_async_file* target) {
                   return packString(target, 1, "SIGSEGV") + packString(target, 2, "SEGV_MAPERR")
                          + packUInt64(target, 3, 0) + packMessage(target, 4, [=](rdcrash_async_file* mach) {
                                std::size_t machSize = packUInt64(mach, 1, 1);
                                // In this form each code has a tag of its own in front; in the
                                // packed one a single tag and length cover all of them.
                                if (!packed) {
                                    for (std::size_t code = 0; code < count; ++code) {
                                        machSize += packUInt64(mach, 2, 1000);
                                    }
                                    return machSize;
                                }
                                std::vector<std::uint8_t> codes;
                                for (std::size_t code = 0; code < count; ++code) {
                                    // 1000 as a varint: the low seven bits are 0x68, which with
                                    // the continuation bit give 0xe8, and 1000 shifted right by
                                    // seven leaves 7.
                                    codes.push_back(0xe8 | 0x80);
                                    codes.push_back(0x07);
                                }
                                // A packed field has the same wire form as a bytes field, a length
                                // and then the content, so the bytes packer can write it.
                                return machSize + packBytes(mach, 2, codes);
                            });
               });
        }
        return size;
    });
}

TEST(ReportReader, MachExceptionCodesPastWhatTheReaderAcceptsAreRefusedWrittenOneByOneOrPacked) {
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "one by one");
        const auto accepted =
            RDCrashReport::initWithData(reportWithMachExceptionCodes(RDCrashReportMaximumMachExceptionCodes, packed));
        // Exactly the maximum must be accepted in both forms. Together with the refusal below,
        // this shows that the form of writing does not change the count.
        ASSERT_TRUE(accepted.ok()) << accepted.error().localizedDescription().value_or("");
        EXPECT_EQ(accepted->machExceptionInfo()->codes(),
                  std::vector<std::uint64_t>(RDCrashReportMaximumMachExceptionCodes, 1000));
        // Far past the limit: packed, the codes are a single field of 200,000 bytes.
        const auto refused = RDCrashReport::initWithData(reportWithMachExceptionCodes(100000, packed));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().localizedDescription(), "Crash report includes too many Mach Exception codes");
    }
}

// A section written again is merged into the first by protobuf, repeated fields joined; the codes of a Mach exception
// written twice count together.
TEST(ReportReader, MachExceptionCodesOfASignalWrittenTwiceCountTogether) {
    // 200 codes would be accepted on their own; the 400 of both writings are too many.
    const auto refused = RDCrashReport::initWithData(reportWithMachExceptionCodes(200, true, 2));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().localizedDescription(), "Crash report includes too many Mach Exception codes");
}

// Every merge of a section written again copies the codes the sections before it gathered, so a report that writes
// its Mach exception thousands of times, each with full codes, took minutes to read; no more codes are gathered than
// the reader accepts and one. In a child with an alarm, so that such a reading fails instead of stalling the run.
TEST(ReportReader, AMachExceptionWrittenThousandsOfTimesIsRefusedWithoutGatheringEveryCode) {
    // Each writing holds exactly as many codes as are accepted, so the excess comes from adding
    // them up.
    const Bytes bytes = reportWithMachExceptionCodes(RDCrashReportMaximumMachExceptionCodes, true, 3000);
    ASSERT_FALSE(bytes.empty());
    // The child works on its own copy of the parent's memory, so capturing the bytes by reference
    // is enough. What it writes to the descriptor it is given comes back as child.report.
    const ForkedChildResult child = runInForkedChild([&bytes](int report) {
        // SIGALRM ends a process that does not handle it, so a reading that takes longer than 20
        // seconds leaves a child that did not exit normally.
        alarm(20);
        const auto read = RDCrashReport::initWithData(bytes);
        // A report wrongly accepted sends "read", which then differs from the expected message in
        // the parent.
        const std::string outcome = read.ok() ? "read" : read.error().localizedDescription().value_or("");
        if (write(report, outcome.data(), outcome.size()) < 0) {
            // Leaves at once with a status of its own, without running the exit handlers that the
            // child took over from the test program.
            _exit(2);
        }
    });
    // Checked before the outcome: a child ended by the alarm fails WIFEXITED, and one that could
    // not write its outcome has exit status 2.
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "status " << child.status;
    EXPECT_EQ(child.report, "Crash report includes too many Mach Exception codes");
}

// The processor subtype and the addresses that a thread's frame and an exception's frame must have
// after reading; the addresses in the report are the same for every case.
struct PointerCase {
    std::uint64_t subtype;
    std::uint64_t expectedThreadPC;
    std::uint64_t expectedExceptionPC;
};

// Names the case by its subtype in failure messages, where GoogleTest would otherwise print the
// raw bytes of the struct.
void PrintTo(const PointerCase& pointerCase, std::ostream* stream) { *stream << "subtype " << pointerCase.subtype; }

class SignedPointerProcessor : public testing::TestWithParam<PointerCase> {};

TEST_P(SignedPointerProcessor, ClearsInstructionPointerBitsAbove36OnlyForSubtype2) {
    ReportText text;
    // 16777228 is 0x100000c. Type and encoding are the same in both cases, so the subtype alone
    // decides whether bits are cleared.
    text.machineInfo = "machine_info { processor { encoding: TYPE_ENCODING_MACH type: 16777228 subtype: "
                       + std::to_string(GetParam().subtype) + " } processor_count: 1 logical_processor_count: 1 }";
    // The low 36 bits are the last nine hexadecimal digits, so clearing the rest turns
    // 0xa1b2000123456789 into 0x123456789.
    text.threads = R"(threads { thread_number: 0 crashed: true frames { pc: 0xa1b2000123456789 } })";
    // All 36 low bits are set, so the result 0xfffffffff shows that clearing starts exactly above
    // them. It also checks that the exception's frames are treated like those of the threads.
    text.exception = R"(exception { name: "e" reason: "r" frames { pc: 0xff00000fffffffff } })";
    const RDCrashReport report = decodedReport(text);
    EXPECT_EQ(report.threads()[0].stackFrames()[0].instructionPointer(), GetParam().expectedThreadPC);
    EXPECT_EQ((*report.exceptionInfo()->stackFrames())[0].instructionPointer(), GetParam().expectedExceptionPC);
}

// Subtype 2 expects the shortened addresses; subtype 0 expects both exactly as they stand in the
// report.
INSTANTIATE_TEST_SUITE_P(Subtypes, SignedPointerProcessor,
                         testing::Values(PointerCase{2, 0x0000000123456789, 0x0000000fffffffff},
                                         PointerCase{0, 0xa1b2000123456789, 0xff00000fffffffff}));

class ImageLookup : public testing::Test {
protected:
    // Builds four images: one over 4096 to 8191, one over 6144 to 14335 that overlaps it, one that
    // starts 4096 bytes below the top of the address space but is 8192 long, and one of size 0.
    // Both tests of the fixture depend on these numbers and on their order.
    ImageLookup() {
        ReportText text;
        text.images = R"(binary_images { base_address: 4096 size: 4096 name: "/first" }
                         binary_images { base_address: 6144 size: 8192 name: "/overlapping" }
                         binary_images { base_address: 18446744073709547520 size: 8192 name: "/at-the-top" }
                         binary_images { base_address: 65536 size: 0 name: "/empty" })";
        // The optional stays empty until the text has been put together in the constructor body.
        m_report.emplace(decodedReport(text));
    }

    // Turns the null result for an address outside the images into "none", so that both outcomes
    // compare as text.
    std::string imageAt(std::uint64_t address) const {
        const RDCrashReportBinaryImageInfo* image = m_report->imageForAddress(address);
        return image != nullptr ? image->imageName() : "none";
    }

    std::optional<RDCrashReport> m_report;
};

TEST_F(ImageLookup, FindsTheFirstImageInReportOrderWithTheEndExcluded) {
    EXPECT_EQ(imageAt(4095), "none");
    EXPECT_EQ(imageAt(4096), "/first");
    // 6144 to 8191 lie in both images; the one listed first wins, although the other starts nearer
    // to the address.
    EXPECT_EQ(imageAt(6144), "/first");
    EXPECT_EQ(imageAt(8191), "/first");
    // The first address past "/first", whose end 4096 + 4096 does not belong to it. The
    // overlapping image takes over here and ends at 6144 + 8192 = 14336.
    EXPECT_EQ(imageAt(8192), "/overlapping");
    EXPECT_EQ(imageAt(14335), "/overlapping");
    EXPECT_EQ(imageAt(14336), "none");
    // An image of size 0 contains no address, not even its own base.
    EXPECT_EQ(imageAt(65536), "none");
}

// Many images overlapping at random, some empty: every address finds what a walk through the list in report order
// finds.
TEST(ImageLookupAmongOverlappingImages, FindsWhatAWalkInReportOrderFinds) {
    // A fixed seed, so that a failure comes back on the next run.
    std::mt19937 random(34);
    std::uniform_int_distribution<std::uint64_t> base(0, 4000);
    // Sizes average 150, so 200 images over some 4,000 addresses lie about seven deep. Size 0 can
    // occur as well, which brings in empty images.
    std::uniform_int_distribution<std::uint64_t> size(0, 300);
    ReportText text;
    // The default image is removed, so the report holds the 200 random ones and nothing else.
    text.images.clear();
    for (int index = 0; index < 200; ++index) {
        text.images += "binary_images { base_address: " + std::to_string(base(random)) + " size: " +
                       std::to_string(size(random)) + " name: \"/" + std::to_string(index) + "\" } ";
    }
    const RDCrashReport report = decodedReport(text);
    ASSERT_EQ(report.images().size(), 200U);
    // No image can end above 4000 + 300 = 4300, so the last hundred addresses check that nothing
    // is found past the end.
    for (std::uint64_t address = 0; address < 4400; ++address) {
        // The plain walk is the definition of the right answer: the first image in the list that
        // contains the address.
        const auto walked = std::find_if(report.images().begin(), report.images().end(),
                                         [&](const auto& image) { return image.containsAddress(address); });
        const RDCrashReportBinaryImageInfo* expected = walked != report.images().end() ? &*walked : nullptr;
        // Compares pointers and not contents, so the result must be that very element of images(),
        // even if another image has the same range.
        ASSERT_EQ(report.imageForAddress(address), expected) << "address " << address;
    }
}

TEST_F(ImageLookup, ImageReachingPastTheTopOfTheAddressSpaceDoesNotWrapAround) {
    // The base is 2^64 - 4096. Added up in 64 bits, base and size wrap around to 4096, and a
    // comparison with that end would miss even the base itself.
    EXPECT_EQ(imageAt(18446744073709547520ULL), "/at-the-top");
    EXPECT_EQ(imageAt(std::numeric_limits<std::uint64_t>::max()), "/at-the-top");
    // 0 and 2048 lie below the wrapped end 4096, so an image continued from the bottom of the
    // address space would wrongly contain them.
    EXPECT_EQ(imageAt(0), "none");
    EXPECT_EQ(imageAt(2048), "none");
}

} // namespace
