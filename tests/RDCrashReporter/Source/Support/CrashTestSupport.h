#pragma once

#include "RDCrashReporter/Source/Async/RDCrashAsyncFile.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

struct ProcessOutput {
    int exitCode = -1;
    // The raw status from waitpid, to see a termination signal.
    int waitStatus = 0;
    std::string standardOutput;
    std::string standardError;
    // Killed (SIGKILL) for running past its time limit.
    bool timedOut = false;
};

class TemporaryDirectory;

// A program started with the given standard input, whose output goes to files until it is collected.
class RunningProgram {
public:
    RunningProgram(const std::vector<std::string>& arguments, const std::string& standardInput);
    // Kills a program that was never collected.
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return m_pid; }
    // True once its standard output holds `text`; false when it does not within the time limit.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeLimit) const;
    // Waits for it to end, at most `timeLimit` when one is given (then kills it), and collects what it printed.
    ProcessOutput finish(std::optional<std::chrono::milliseconds> timeLimit);

private:
    std::filesystem::path outputPath() const;
    std::filesystem::path errorPath() const;

    std::unique_ptr<TemporaryDirectory> m_directory;
    pid_t m_pid = 0;
};

// Runs a program with the given standard input and collects what it prints; past a time limit, when one is given,
// the program is killed.
ProcessOutput runProgram(const std::vector<std::string>& arguments, const std::string& standardInput,
                         std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

// Runs protoc with the report schema's directory as import path and the schema file appended.
ProcessOutput runProtocOnReportSchema(const std::vector<std::string>& options, const std::string& standardInput);

// A report file whose message protoc encoded from `text` (text format of rdcrash.CrashReport), behind the
// header. Missing required fields are allowed, so damaged reports can be written too.
std::vector<std::uint8_t> reportFromText(const std::string& text);

// The report that reportFromText(text) decodes to; a decoding failure is thrown, failing the calling test.
RDCrashReport decodedReportFromText(const std::string& text);

std::string readTextFile(const std::filesystem::path& path);
// A file's bytes; none when it is missing.
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path);

// This process's descriptors open on `folder` (a canonical path).
std::vector<int> descriptorsOpenOn(const std::filesystem::path& folder);

// The report a crash helper run left in `directory`.
RDCrashResult<RDCrashReport> reportLeftIn(const std::filesystem::path& directory);

// The report's crashed thread; nothing when it has none.
const RDCrashReportThreadInfo* crashedThreadOf(const RDCrashReport& report);
// The frames' symbol names, "?" for an unnamed frame.
std::vector<std::string> symbolNames(const std::vector<RDCrashReportStackFrameInfo>& frames);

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
