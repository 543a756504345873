#pragma once

#include "RoreDed/Network/RoreDedHeaders.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// How the HTTP client's one session connects; the application may hand one in through the configuration. The
// client copies it and never changes the application's value.
struct RoreDedURLSessionConfiguration {
    // Sent with every request of the session; a header set on a request wins over one of the same name here. They
    // may carry credentials: none follows a redirect that changes the scheme, the host or the port.
    RoreDedHeaders additionalHeaders;
    // A proxy URL, for example "http://proxy.example:3128"; none means the environment's proxy settings.
    std::optional<std::string> proxy;
    // Authorities (a PEM file) to trust besides the system's store. Certificates are always verified.
    std::optional<std::filesystem::path> caBundle;
    // Connections for "host:port" go to "connect-host:connect-port" instead, with the name kept for TLS:
    // entries "host:port:connect-host:connect-port".
    std::vector<std::string> connectTo;
    // How long connecting may take, and how long a request may go without a byte moving either way; none means
    // the request's own timeout.
    std::optional<std::chrono::milliseconds> connectTimeout;
    std::optional<std::chrono::milliseconds> idleTimeout;
    // How long one request may take in all, redirects included, however steadily its bytes move; none means the
    // session's own limit (`RoreDedHTTPSession::defaultRequestDeadline`).
    std::optional<std::chrono::milliseconds> requestDeadline;
};
