#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// An error value: a domain, a code, an optional description for people and an optional underlying error that
// caused it. Immutable once built; copies share the underlying error.
class RDCrashError {
public:
    RDCrashError(std::string domain, std::int64_t code, std::optional<std::string> localizedDescription = std::nullopt,
                 std::shared_ptr<const RDCrashError> underlyingError = nullptr);

    const std::string& domain() const { return m_domain; }
    std::int64_t code() const { return m_code; }
    const std::optional<std::string>& localizedDescription() const { return m_localizedDescription; }
    // Nothing when this error has no underlying cause.
    const RDCrashError* underlyingError() const { return m_underlyingError.get(); }

private:
    std::string m_domain;
    std::int64_t m_code;
    std::optional<std::string> m_localizedDescription;
    std::shared_ptr<const RDCrashError> m_underlyingError;
};

// The domain of errors that carry an errno value as their code.
inline constexpr const char* RDCrashPOSIXErrorDomain = "NSPOSIXErrorDomain";

// The domain of errors that carry a Mach return code as their code.
inline constexpr const char* RDCrashMachErrorDomain = "NSMachErrorDomain";
