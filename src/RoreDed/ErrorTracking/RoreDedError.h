#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// An error value the application hands to error tracking: a domain, a code and a readable message, with an
// optional low-level detail and the error that caused it. Applications may derive their own error types; the
// event then names the derived type instead of the domain. The cause is fixed at construction, so a chain of
// causes always ends.
class RoreDedError {
public:
    RoreDedError(std::string domain, int64_t code, std::string localizedDescription,
                 std::optional<std::string> debugDescription = std::nullopt,
                 std::shared_ptr<const RoreDedError> underlyingError = nullptr)
        : m_domain(std::move(domain)), m_code(code), m_localizedDescription(std::move(localizedDescription)),
          m_debugDescription(std::move(debugDescription)), m_underlyingError(std::move(underlyingError))
    {
    }
    virtual ~RoreDedError() = default;

    const std::string& domain() const { return m_domain; }
    int64_t code() const { return m_code; }
    const std::string& localizedDescription() const { return m_localizedDescription; }
    const std::optional<std::string>& debugDescription() const { return m_debugDescription; }
    const std::shared_ptr<const RoreDedError>& underlyingError() const { return m_underlyingError; }

private:
    std::string m_domain;
    int64_t m_code;
    std::string m_localizedDescription;
    std::optional<std::string> m_debugDescription;
    std::shared_ptr<const RoreDedError> m_underlyingError;
};
