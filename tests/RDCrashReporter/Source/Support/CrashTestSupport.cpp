#include "Support/CrashTestSupport.h"

#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

ProcessOutput runProgram(const std::vector<std::string>& arguments, const std::string& standardInput) {
    TemporaryDirectory directory;
    const auto inputPath = directory / "stdin";
    const auto outputPath = directory / "stdout";
    const auto errorPath = directory / "stderr";
    std::ofstream(inputPath, std::ios::binary) << standardInput;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    ProcessOutput output;
    pid_t child = 0;
    const int spawnError = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        ADD_FAILURE() << "could not start " << arguments.front();
        return output;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    output.waitStatus = status;
    output.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    output.standardOutput = readTextFile(outputPath);
    output.standardError = readTextFile(errorPath);
    return output;
}

ProcessOutput runProtocOnReportSchema(const std::vector<std::string>& options, const std::string& standardInput) {
    std::vector<std::string> arguments{PROTOC_EXECUTABLE, std::string("-I") + REPORT_SCHEMA_DIR};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.emplace_back(std::string(REPORT_SCHEMA_DIR) + "/RDCrashReportFormat.proto");
    return runProgram(arguments, standardInput);
}

std::vector<std::uint8_t> reportFromText(const std::string& text) {
    const ProcessOutput encoded = runProtocOnReportSchema({"--encode=rdcrash.CrashReport"}, text);
    EXPECT_EQ(encoded.exitCode, 0) << encoded.standardError;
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

std::filesystem::path crashTestDataDirectory() {
    return std::filesystem::path(VEMBLARK_SOURCE_DIR) / "tests/RDCrashReporter/Source";
}

MemoryAsyncFile::MemoryAsyncFile() : m_descriptor(memfd_create("report", 0)) {
    rdcrash_async_file_init(&m_file, m_descriptor, 0);
}

MemoryAsyncFile::~MemoryAsyncFile() { close(m_descriptor); }

std::vector<std::uint8_t> MemoryAsyncFile::contents() {
    EXPECT_TRUE(rdcrash_async_file_flush(&m_file));
    const off_t size = lseek(m_descriptor, 0, SEEK_END);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    EXPECT_EQ(pread(m_descriptor, bytes.data(), bytes.size(), 0), size);
    return bytes;
}
