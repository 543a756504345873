#pragma once

#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Crash reports written by the crash reporter's own encoder from a short description, then decoded by its
// reader: what the crash-report processor receives at the launch after a crash.

struct FixtureFrame {
    std::uint64_t pc = 0;
    std::optional<std::string> symbol;
    std::uint64_t symbolStart = 0;
};

struct FixtureThread {
    std::uint32_t number = 0;
    bool crashed = false;
    std::vector<FixtureFrame> frames;
    // Registers named "r", valued by their index.
    std::size_t registerCount = 0;
};

struct FixtureImage {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::string name;
    std::vector<std::uint8_t> uuid;
    // Processor type and subtype.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> codeType;
};

struct FixtureMachException {
    std::uint64_t type = 0;
    std::vector<std::uint64_t> codes;
};

struct FixtureSignal {
    std::string name = "SIGSEGV";
    std::string code = "SEGV_MAPERR";
    std::uint64_t address = 0;
    std::optional<std::string> crashInfoMessage;
    std::optional<FixtureMachException> machException;
};

struct FixtureException {
    std::string name;
    std::string reason;
    std::vector<FixtureFrame> frames;
};

struct CrashFixture {
    std::vector<FixtureThread> threads;
    std::vector<FixtureImage> images;
    FixtureSignal signal;
    std::optional<FixtureException> exception;
};

// The report file's bytes.
std::vector<std::uint8_t> writeCrashFixture(const CrashFixture& fixture);
// The decoded report; a report the reader refuses fails the calling test by throwing.
RDCrashReport decodedCrashFixture(const CrashFixture& fixture);
