#pragma once
// How a crash reporter captures crashes and where it keeps its reports. Immutable.
#include <cstdint>
#include <optional>
#include <string>

enum class RDCrashSignalHandlerType : std::uint64_t {
    // POSIX signal handlers for the six crash signals.
    BSD = 0,
    // Crashes as Mach exceptions (through our own Mach layer and its fault bridge), with a signal handler for
    // SIGABRT only.
    Mach = 1,
};

class RDCrashReporterConfig {
public:
    static constexpr std::uint64_t defaultMaxReportBytes = 1048576;

    // `symbolicationStrategy`: 0 = no symbol lookup at crash time, 1 = symbol tables, 2 = object-runtime metadata.
    // `maxReportBytes` 0 means no cap. Without a base path the reporter lives under the user's data home.
    explicit RDCrashReporterConfig(RDCrashSignalHandlerType signalHandlerType = RDCrashSignalHandlerType::BSD,
                                   std::uint64_t symbolicationStrategy = 0,
                                   bool shouldRegisterUncaughtExceptionHandler = true,
                                   std::optional<std::string> basePath = std::nullopt,
                                   std::uint64_t maxReportBytes = defaultMaxReportBytes)
        : m_signalHandlerType(signalHandlerType), m_symbolicationStrategy(symbolicationStrategy),
          m_shouldRegisterUncaughtExceptionHandler(shouldRegisterUncaughtExceptionHandler),
          m_maxReportBytes(maxReportBytes), m_basePath(std::move(basePath)) {}

    static RDCrashReporterConfig defaultConfiguration() { return RDCrashReporterConfig(); }

    RDCrashSignalHandlerType signalHandlerType() const { return m_signalHandlerType; }
    std::uint64_t symbolicationStrategy() const { return m_symbolicationStrategy; }
    bool shouldRegisterUncaughtExceptionHandler() const { return m_shouldRegisterUncaughtExceptionHandler; }
    std::uint64_t maxReportBytes() const { return m_maxReportBytes; }
    const std::optional<std::string>& basePath() const { return m_basePath; }

private:
    RDCrashSignalHandlerType m_signalHandlerType;
    std::uint64_t m_symbolicationStrategy;
    bool m_shouldRegisterUncaughtExceptionHandler;
    std::uint64_t m_maxReportBytes;
    std::optional<std::string> m_basePath;
};
