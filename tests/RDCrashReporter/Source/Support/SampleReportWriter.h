#pragma once

#include <cstdint>
#include <vector>

// A complete report file written field by field with rdcrash_writer_pack, in the writer's field order and with
// its two-pass lengths, holding the values listed in SampleReportWriter.cpp.
std::vector<std::uint8_t> writeSampleReport();

// What `protoc --decode=rdcrash.CrashReport` prints for writeSampleReport()'s message.
extern const char* const sampleReportDecodedText;
