/*
 * Sorts libcurl's result codes into the fewer kinds of transport error the client knows. One
 * switch picks number and sentence together, and the public function appends the detail.
 */
#include "RoreDed/Network/RoreDedCurlErrors.h"

#include <utility>

namespace {

std::pair<int64_t, const char*> kindOf(CURLcode code)
{
    using Error = RoreDedTransportError;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return {Error::timedOut, "The request timed out."};
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return {Error::unsupportedURL, "unsupported URL"};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return {Error::cannotFindHost, "A server with the specified hostname could not be found."};
    case CURLE_COULDNT_CONNECT:
        return {Error::cannotConnectToHost, "Could not connect to the server."};
    // A reply cut short (CURLE_PARTIAL_FILE) or never begun (CURLE_GOT_NOTHING) counts as a lost
    // connection, -1005, like a failed send or receive.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return {Error::networkConnectionLost, "The network connection was lost."};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return {Error::badServerResponse, "The server returned a bad response."};
    case CURLE_PEER_FAILED_VERIFICATION:
        return {Error::serverCertificateUntrusted, "The certificate for this server is invalid."};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return {Error::secureConnectionFailed, "An SSL error has occurred and a secure connection to the server cannot be made."};
    // CURLE_FAILED_INIT, which the session passes when a handle cannot be added, ends here as -1,
    // so only the detail tells the cause.
    default:
        return {Error::unknown, "An unknown error occurred."};
    }
}

} // namespace

RoreDedTransportError curlErrorFor(CURLcode code, const char* detail)
{
    auto [kind, message] = kindOf(code);
    std::string text = message;
    // A null or empty detail, as from an error buffer libcurl left unwritten, gives way to
    // libcurl's general text for the code.
    std::string why = detail && *detail ? detail : curl_easy_strerror(code);
    return RoreDedTransportError{kind, text + " " + why};
}
