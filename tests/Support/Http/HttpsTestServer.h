#pragma once

#include "Support/Http/RecordedRequest.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

// What the server answers to one request.
struct ScriptedAnswer {
    ScriptedAnswer() = default;
    ScriptedAnswer(int status, std::string body, std::string contentType = "application/json",
                   std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), body(std::move(body)), contentType(std::move(contentType)), headers(std::move(headers))
    {
    }

    int status = 200;
    std::string body = "{\"status\":1}";
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// A real HTTPS server on loopback (127.0.0.1 unless told another address) for one test, with a certificate made at test time (see TestCertificate).
// Every request is recorded (its body gunzipped) before it is answered. Answers are scripted per path: first
// the answers queued for that path, one per request, then the path's standing answer, then 200 with a small
// JSON body. A handler, when set, decides instead.
class HttpsTestServer {
public:
    // `hostNames`: extra names the certificate carries, for clients that reach this server by a name. It listens on
    // `address` ("::1" for IPv6), at `port` when one is given.
    explicit HttpsTestServer(std::vector<std::string> hostNames = {}, std::string address = "127.0.0.1",
                             int port = 0);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const { return m_port; }
    // "https://127.0.0.1:<port>" ("https://[::1]:<port>" on IPv6).
    std::string baseUrl() const;
    // The authority to trust; give it to the client under test.
    std::string authorityCertificate() const;

    void setStandingAnswer(const std::string& path, ScriptedAnswer answer);
    void queueAnswer(const std::string& path, ScriptedAnswer answer);
    void setHandler(std::function<ScriptedAnswer(const RecordedRequest&)> handler);
    // Bodies larger than this on the wire are recorded and answered 413, before any script or handler.
    void setBodyLimit(size_t bytes);

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    // Waits until at least `count` requests were recorded; false when the time ran out first.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    ScriptedAnswer answerFor(const RecordedRequest& request);

    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    std::string m_address;
    int m_port = 0;
    std::string m_authority;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    std::vector<RecordedRequest> m_requests;
    std::map<std::string, std::deque<ScriptedAnswer>> m_queued;
    std::map<std::string, ScriptedAnswer> m_standing;
    std::function<ScriptedAnswer(const RecordedRequest&)> m_handler;
    size_t m_bodyLimit = SIZE_MAX;
};
