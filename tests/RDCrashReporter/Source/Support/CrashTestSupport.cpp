/*
 * Runs child programs with their standard streams on files in a temporary directory, waits for
 * them and collects what they printed. On top of that it has protoc encode text into report files,
 * which the reader can decode again. The other helpers read files, pick facts out of a decoded
 * report, capture what an async file writes and list this process's descriptors.
 */
#include "Support/CrashTestSupport.h"

#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

RunningProgram::RunningProgram(const std::vector<std::string>& arguments, const std::string& standardInput)
    : m_directory(std::make_unique<TemporaryDirectory>()) {
    const auto inputPath = *m_directory / "stdin";
    // The unnamed stream is closed at the end of this statement, so the input is complete on disk
    // before the child opens it.
    std::ofstream(inputPath, std::ios::binary) << standardInput;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    // With files instead of pipes the child can't block on a full pipe, and waitForOutput() can
    // read the output from its start while the child still runs.
    posix_spawn_file_actions_addopen(&actions, 1, outputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Holds borrowed pointers: the strings belong to `arguments`, which outlives the spawn call.
    // The list must end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // A name without a slash is looked up in PATH. The error comes back as the return value, not
    // in errno.
    const int spawnError = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        // Zero marks that there is no child, so finish() returns an empty result and the
        // destructor does nothing.
        m_pid = 0;
        ADD_FAILURE() << "could not start " << arguments.front();
    }
}

RunningProgram::~RunningProgram() {
    if (m_pid > 0) {
        // With a limit of zero, a child that has already ended is just reaped; one still running
        // is killed at the first check.
        finish(std::chrono::milliseconds(0));
    }
}

std::filesystem::path RunningProgram::outputPath() const {
    return *m_directory / "stdout";
}

std::filesystem::path RunningProgram::errorPath() const {
    return *m_directory / "stderr";
}

// Rereads the whole output every 2 ms, looking before it checks the clock, so even a zero limit
// gets one look. It doesn't notice the child ending: if the text never comes, the full limit is
// waited out.
bool RunningProgram::waitForOutput(const std::string& text, std::chrono::milliseconds timeLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    while (readTextFile(outputPath()).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Collects a child once: after that m_pid is 0, and a further call returns a default ProcessOutput
// with exit code -1.
ProcessOutput RunningProgram::finish(std::optional<std::chrono::milliseconds> timeLimit) {
    ProcessOutput output;
    if (m_pid <= 0) {
        return output;
    }
    int status = 0;
    if (timeLimit) {
        const auto deadline = std::chrono::steady_clock::now() + *timeLimit;
        // WNOHANG makes waitpid return 0 while the child runs. Once it returns the pid, the child
        // is reaped and `status` is filled, so the blocking wait below must be skipped.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                output.timedOut = true;
                kill(m_pid, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // A killed child still has to be reaped, or it stays a zombie and `status` is never set. The
    // loop repeats the wait when a signal interrupts it.
    if (!timeLimit || output.timedOut) {
        while (waitpid(m_pid, &status, 0) < 0) {
        }
    }
    // The system may give a reaped pid to another process, so it must not be kept for a later
    // kill.
    m_pid = 0;
    output.waitStatus = status;
    // A child ended by a signal has no exit code and gets -1; the signal is found in waitStatus.
    output.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    output.standardOutput = readTextFile(outputPath());
    output.standardError = readTextFile(errorPath());
    return output;
}

ProcessOutput runProgram(const std::vector<std::string>& arguments, const std::string& standardInput,
                         std::optional<std::chrono::milliseconds> timeLimit) {
    return RunningProgram(arguments, standardInput).finish(timeLimit);
}

ProcessOutput runProtocOnReportSchema(const std::vector<std::string>& options, const std::string& standardInput) {
    std::vector<std::string> arguments{PROTOC_EXECUTABLE, std::string("-I") + REPORT_SCHEMA_DIR};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.emplace_back(std::string(REPORT_SCHEMA_DIR) + "/RDCrashReportFormat.proto");
    return runProgram(arguments, standardInput);
}

std::vector<std::uint8_t> reportFromText(const std::string& text) {
    // protoc reads the message as text from standard input and writes its binary form to standard
    // output.
    const ProcessOutput encoded = runProtocOnReportSchema({"--encode=rdcrash.CrashReport"}, text);
    EXPECT_EQ(encoded.exitCode, 0) << encoded.standardError;
    // Eight bytes: the seven letters and a byte of value 1. The encoded message starts at offset
    // 8.
    const std::string header("rdcrash\x01");
    std::vector<std::uint8_t> report(header.size() + encoded.standardOutput.size());
    std::copy(header.begin(), header.end(), report.begin());
    std::copy(encoded.standardOutput.begin(), encoded.standardOutput.end(), report.begin() + header.size());
    return report;
}

RDCrashReport decodedReportFromText(const std::string& text) {
    auto result = RDCrashReport::initWithData(reportFromText(text));
    if (!result.ok()) {
        throw std::runtime_error(result.error().localizedDescription().value_or("report did not decode"));
    }
    return std::move(result).value();
}

std::string readTextFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

RDCrashResult<RDCrashReport> reportLeftIn(const std::filesystem::path& directory) {
    return RDCrashReport::initWithData(
        readFileBytes(directory / "org.vemblark.crashreporter" / "crash-helper" / "live_report.rdcrash"));
}

const RDCrashReportThreadInfo* crashedThreadOf(const RDCrashReport& report) {
    const auto crashed = std::find_if(report.threads().begin(), report.threads().end(),
                                      [](const RDCrashReportThreadInfo& thread) { return thread.crashed(); });
    // Points into the report's own thread list, so it's valid only as long as `report` is.
    return crashed != report.threads().end() ? &*crashed : nullptr;
}

std::vector<std::string> symbolNames(const std::vector<RDCrashReportStackFrameInfo>& frames) {
    std::vector<std::string> names;
    for (const auto& frame : frames) {
        names.push_back(frame.symbolInfo() ? frame.symbolInfo()->symbolName() : "?");
    }
    return names;
}

std::filesystem::path crashTestDataDirectory() {
    return std::filesystem::path(VEMBLARK_SOURCE_DIR) / "tests/RDCrashReporter/Source";
}

MemoryAsyncFile::MemoryAsyncFile() : m_descriptor(memfd_create("report", 0)) {
    rdcrash_async_file_init(&m_file, m_descriptor, 0);
}

MemoryAsyncFile::~MemoryAsyncFile() { close(m_descriptor); }

std::vector<std::uint8_t> MemoryAsyncFile::contents() {
    // Bytes still in the async file's buffer would be missing from the size measured next. pread
    // leaves the file position alone, so it stays at the end, where lseek put it.
    EXPECT_TRUE(rdcrash_async_file_flush(&m_file));
    const off_t size = lseek(m_descriptor, 0, SEEK_END);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    EXPECT_EQ(pread(m_descriptor, bytes.data(), bytes.size(), 0), size);
    return bytes;
}

std::vector<int> descriptorsOpenOn(const std::filesystem::path& folder) {
    std::vector<int> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Each entry is a symbolic link to what the descriptor has open. If it can't be read, the
        // result is an empty path, which doesn't match, instead of an exception.
        if (std::filesystem::read_symlink(entry.path(), error) == folder) {
            descriptors.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return descriptors;
}
