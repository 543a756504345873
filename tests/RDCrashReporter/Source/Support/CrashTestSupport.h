#pragma once

#include "RDCrashReporter/Source/Async/RDCrashAsyncFile.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct ProcessOutput {
    int exitCode = -1;
    // The raw status from waitpid, to see a termination signal.
    int waitStatus = 0;
    std::string standardOutput;
    std::string standardError;
};

// Runs a program with the given standard input and collects what it prints.
ProcessOutput runProgram(const std::vector<std::string>& arguments, const std::string& standardInput);

// Runs protoc with the report schema's directory as import path and the schema file appended.
ProcessOutput runProtocOnReportSchema(const std::vector<std::string>& options, const std::string& standardInput);

// A report file whose message protoc encoded from `text` (text format of rdcrash.CrashReport), behind the
// header. Missing required fields are allowed, so damaged reports can be written too.
std::vector<std::uint8_t> reportFromText(const std::string& text);

// The report that reportFromText(text) decodes to; a decoding failure is thrown, failing the calling test.
RDCrashReport decodedReportFromText(const std::string& text);

std::string readTextFile(const std::filesystem::path& path);

// The directory of the committed text fixtures and golden texts.
std::filesystem::path crashTestDataDirectory();

// An async file over an anonymous in-memory file, to read back what was written through it.
class MemoryAsyncFile {
public:
    MemoryAsyncFile();
    ~MemoryAsyncFile();
    MemoryAsyncFile(const MemoryAsyncFile&) = delete;
    MemoryAsyncFile& operator=(const MemoryAsyncFile&) = delete;

    rdcrash_async_file* file() { return &m_file; }
    int descriptor() const { return m_descriptor; }
    // Flushes the buffer and returns every byte the file holds.
    std::vector<std::uint8_t> contents();

private:
    int m_descriptor;
    rdcrash_async_file m_file;
};
