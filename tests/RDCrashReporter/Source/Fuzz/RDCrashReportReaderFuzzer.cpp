// Report files are input from disk: whatever their bytes, the reader returns a report or an error, and the text
// formatter prints any report it returns. Built only with -DVEMBLARK_FUZZ=ON by clang (libFuzzer), together with
// -DVEMBLARK_SANITIZE=ON so that undefined behaviour and bad memory accesses stop the run, for instance:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVEMBLARK_FUZZ=ON -DVEMBLARK_SANITIZE=ON \
//     -DVEMBLARK_WITH_APP=OFF -DVEMBLARK_BUILD_BENCH=OFF
//   cmake --build build-fuzz --target rdcrash_report_reader_fuzzer
//   build-fuzz/tests/RDCrashReporter/Source/rdcrash_report_reader_fuzzer -max_total_time=600 CORPUS \
//     tests/RDCrashReporter/Source/Fuzz/regressions
// Inputs that once broke the reader stay in Fuzz/regressions, replayed by RDCrashReportReaderTests.
#include "RDCrashReporter/Source/Formatter/RDCrashReportTextFormatter.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto report = RDCrashReport::initWithData(std::span<const std::uint8_t>(data, size));
    if (report.ok()) {
        RDCrashReportTextFormatter::stringValueForCrashReport(report.value(), RDCrashReportTextFormatStandard);
    }
    return 0;
}
