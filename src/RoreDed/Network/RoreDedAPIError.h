#pragma once

#include "RoreDed/Network/RoreDedHTTP.h"
#include "RoreDed/Utils/InternalRoreDedError.h"

#include <string>
#include <variant>

// An answer body that is no JSON.
struct RoreDedJSONParseError {
    std::string description;
};

// What a flags or remote-configuration request can fail with: the transport, an unreadable answer, or a status
// the service refused with.
using RoreDedAPIError = std::variant<RoreDedTransportError, RoreDedJSONParseError, InternalRoreDedError>;

std::string describe(const RoreDedAPIError& error);
