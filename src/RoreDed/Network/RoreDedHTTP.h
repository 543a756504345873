#pragma once

#include "RoreDed/Network/RoreDedHeaders.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The value of the first header of that name, compared without regard to case.
std::optional<std::string> headerValue(const RoreDedHeaders& headers, std::string_view name);
bool hasHeader(const RoreDedHeaders& headers, std::string_view name);
void removeHeader(RoreDedHeaders& headers, std::string_view name);

struct RoreDedHTTPRequest {
    std::string url;
    std::string method = "GET";
    RoreDedHeaders headers;
    std::optional<RoreDedData> body; // sent as it is; none for a request without a body
    std::chrono::milliseconds timeout{10000};
};

struct RoreDedHTTPResponse {
    int64_t statusCode = 0;
    RoreDedHeaders headers;
};

// A failure to carry a request or its answer. The codes the client acts on are fixed: a timeout is -1001 and a
// lost connection -1005; every other failure keeps a code of its own from the same family, with the transport
// library's detail in the message.
struct RoreDedTransportError {
    int64_t code = 0;
    std::string message;

    static constexpr int64_t unknown = -1;
    static constexpr int64_t timedOut = -1001;
    static constexpr int64_t unsupportedURL = -1002;
    static constexpr int64_t cannotFindHost = -1003;
    static constexpr int64_t cannotConnectToHost = -1004;
    static constexpr int64_t networkConnectionLost = -1005;
    static constexpr int64_t httpTooManyRedirects = -1007;
    static constexpr int64_t badServerResponse = -1011;
    // An answer longer than the session takes, counted after decompression: the transfer was ended.
    static constexpr int64_t answerTooLarge = -1103;
    // A request or redirect to a URL that is not https: nothing was sent.
    static constexpr int64_t insecureConnectionRefused = -1022;
    static constexpr int64_t secureConnectionFailed = -1200;
    static constexpr int64_t serverCertificateUntrusted = -1202;

    // "<message> (code <code>)".
    std::string description() const;
};

// What one request ended with: a response (status and headers), the answer bytes, and a transport error. A
// failure after the answer's head arrived has both a response and an error.
struct RoreDedHTTPResult {
    std::optional<RoreDedHTTPResponse> response;
    std::optional<RoreDedData> data;
    std::optional<RoreDedTransportError> error;
};
