#pragma once

#include "RoreDed/Network/RoreDedHTTP.h"

#include <cstdint>
#include <optional>

// What one upload ended with, as the upload queues read it.
struct RoreDedUploadInfo {
    std::optional<int64_t> statusCode;          // none when no usable HTTP answer arrived
    std::optional<RoreDedTransportError> error; // the transport failure, if any
    std::optional<double> retryAfter;           // seconds the server asked to wait; never negative
};
