/*
 * Builds the error by moving its arguments into the members, which spares another copy of the
 * strings and shares the underlying error.
 */
#include "RDCrashReporter/Source/Foundation/RDCrashError.h"

#include <utility>

RDCrashError::RDCrashError(std::string domain, std::int64_t code, std::optional<std::string> localizedDescription,
                           std::shared_ptr<const RDCrashError> underlyingError)
    : m_domain(std::move(domain)), m_code(code), m_localizedDescription(std::move(localizedDescription)),
      m_underlyingError(std::move(underlyingError)) {}
