/*
 * Runs an HTTPS server on a thread of its own, answers requests as a test has scripted, and
 * records them for the test to inspect. Each request is turned into a RecordedRequest, given an
 * answer by answerFor, recorded, and only then replied to. The script and the record are shared
 * between the test's thread and the server's, so m_mutex guards them, and m_recorded wakes a test
 * that waits for requests.
 */
#include "Support/Http/HttpsTestServer.h"

#include "Support/Http/TestCertificate.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

RecordedRequest record(const httplib::Request& request)
{
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    for (const auto& [key, value] : request.params)
        recorded.query.emplace_back(key, value);
    // The library adds these four entries itself to describe the connection; the client did not
    // send them.
    for (const auto& [key, value] : request.headers)
        if (key != "REMOTE_ADDR" && key != "REMOTE_PORT" && key != "LOCAL_ADDR" && key != "LOCAL_PORT")
            recorded.headers.emplace_back(key, value);
    // The server library has already gunzipped a body sent with "Content-Encoding: gzip".
    recorded.body = request.body;
    // Taken from the header because the body may have grown when it was unpacked: 100 bytes sent
    // may be 1000 here, and the body limit counts the 100.
    if (request.has_header("Content-Length"))
        recorded.bodyBytesOnWire = std::stoul(request.get_header_value("Content-Length"));
    return recorded;
}

ScriptedAnswer tooLarge()
{
    return ScriptedAnswer(413, "{\"error\":\"payload too large\"}");
}

} // namespace

HttpsTestServer::HttpsTestServer(std::vector<std::string> hostNames, std::string address, int port)
    : m_address(std::move(address))
{
    const TestCertificate& certificate = TestCertificate::forHosts(hostNames);
    m_authority = certificate.authorityCertificate.string();
    m_server = std::make_unique<httplib::SSLServer>(certificate.serverCertificate.c_str(),
                                                    certificate.serverKey.c_str());
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded = record(request);
        ScriptedAnswer answer = answerFor(recorded);
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the reply goes out, so a client that has its answer finds its
            // request counted. A handler runs earlier and does not see its own request in
            // requests() yet.
            m_requests.push_back(recorded);
        }
        m_recorded.notify_all();
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            response.set_header(name, value);
        response.set_content(answer.body, answer.contentType.c_str());
    };
    // Answers go out at once rather than waiting for the client's delayed acknowledgement.
    m_server->set_tcp_nodelay(true);
    // The pattern matches every path, so which answer a path gets is decided in answerFor alone.
    m_server->Get(".*", handle);
    m_server->Post(".*", handle);
    m_server->Put(".*", handle);
    m_server->Delete(".*", handle);
    // Port 0 lets the system choose a free port. A failed bind leaves -1, which fails the check
    // below and keeps the wait for the server from spinning for ever.
    if (port == 0)
        m_port = m_server->bind_to_any_port(m_address);
    else
        m_port = m_server->bind_to_port(m_address, port) ? port : -1;
    EXPECT_GT(m_port, 0) << "the test server could not listen on loopback";
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Stopping a server that has not started listening yet would leave it listening for ever.
    while (m_port > 0 && !m_server->is_running())
        std::this_thread::yield();
}

HttpsTestServer::~HttpsTestServer()
{
    // Stopped before the join, as the thread returns only once listening ends; it uses this object
    // and must be gone before the members are.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string HttpsTestServer::baseUrl() const
{
    const bool isIPv6 = m_address.find(':') != std::string::npos;
    return "https://" + (isIPv6 ? "[" + m_address + "]" : m_address) + ":" + std::to_string(m_port);
}

std::string HttpsTestServer::authorityCertificate() const
{
    return m_authority;
}

void HttpsTestServer::setStandingAnswer(const std::string& path, ScriptedAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_standing[path] = std::move(answer);
}

void HttpsTestServer::queueAnswer(const std::string& path, ScriptedAnswer answer)
{
    std::lock_guard lock(m_mutex);
    // Each queued answer serves one request, in the order added. With two queued for a path, its
    // third request gets the standing answer.
    m_queued[path].push_back(std::move(answer));
}

void HttpsTestServer::setHandler(std::function<ScriptedAnswer(const RecordedRequest&)> handler)
{
    std::lock_guard lock(m_mutex);
    // While a handler is set, queued and standing answers are left untouched; an empty function
    // brings them back into use.
    m_handler = std::move(handler);
}

void HttpsTestServer::setBodyLimit(size_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_bodyLimit = bytes;
}

ScriptedAnswer HttpsTestServer::answerFor(const RecordedRequest& request)
{
    std::function<ScriptedAnswer(const RecordedRequest&)> handler;
    {
        std::lock_guard lock(m_mutex);
        // The limit goes before everything else, and a body of exactly that size passes: with a
        // limit of 100, 101 bytes get the 413. A refused request uses up no queued answer.
        if (request.bodyBytesOnWire > m_bodyLimit)
            return tooLarge();
        handler = m_handler;
        if (!handler) {
            auto queued = m_queued.find(request.path);
            if (queued != m_queued.end() && !queued->second.empty()) {
                ScriptedAnswer answer = std::move(queued->second.front());
                queued->second.pop_front();
                return answer;
            }
            auto standing = m_standing.find(request.path);
            // A path with nothing scripted gets a default ScriptedAnswer.
            return standing != m_standing.end() ? standing->second : ScriptedAnswer{};
        }
    }
    // Called on a copy and outside the lock, so a handler may take its time or call this server's
    // other methods without holding up whoever needs m_mutex.
    return handler(request);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

size_t HttpsTestServer::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

bool HttpsTestServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The count is of all requests since the server started, not since this call, so it returns at
    // once if they have already come. False means the timeout passed first.
    return m_recorded.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}
