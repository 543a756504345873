// How a session looks the names of its requests up, in a private network whose hosts file and name server each test
// chooses: loopback names, a server that moved, a proxy, a name server that never answers.
#include "RoreDed/Network/RoreDedHTTPSession.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Support/Awaited.h"
#include "RoreDed/Support/NoProxyEnvironment.h"
#include "Support/EnvironmentOverride.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/Http/RawSocketServer.h"
#include "Support/PrivateNetwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// What one request through the session ended with: its status, or its error's code. The connection closes after
// the answer, so a test server stops without waiting for it to go idle.
std::string outcome(RoreDedHTTPSession& session, const std::string& url)
{
    // Shared with the callback, so an answer that comes after the wait has given up still finds a
    // valid object to write to.
    auto result = std::make_shared<Awaited<RoreDedHTTPResult>>();
    RoreDedHTTPRequest request;
    request.url = url;
    request.headers = {{"Connection", "close"}};
    session.start(request, [result](RoreDedHTTPResult answer) { result->set(std::move(answer)); });
    const std::optional<RoreDedHTTPResult> ended = result->wait(30s);
    // Three endings are kept apart in the text: no completion within 30 seconds, an error, and an
    // answer. An error wins over a status when both are present.
    if (!ended)
        return "no end";
    if (ended->error)
        return "code " + std::to_string(ended->error->code);
    return ended->response ? std::to_string(ended->response->statusCode) : "no answer";
}

// A session built from this trusts the authority of the given server, and gives up connecting
// after five seconds so that an unreachable address cannot use up the 30 seconds of outcome.
RoreDedURLSessionConfiguration trusting(const HttpsTestServer& server)
{
    RoreDedURLSessionConfiguration configuration;
    configuration.caBundle = server.authorityCertificate();
    configuration.connectTimeout = 5s;
    return configuration;
}

// The bodies run in a child process and hand back what they saw as one text, which the test
// compares in the parent. Writing both results and counts into that text makes a failed comparison
// show the whole course of events.
class SessionNameLookup : public testing::Test {
protected:
    // The report of `body` run in a private network; the test skips where the machine has none to give. The child
    // takes the client's state as its own first, as a host's first call of the client there does, so that the
    // sessions it makes are its own from the start.
    std::string inPrivateNetwork(const std::string& hosts, int resolverTimeoutSeconds,
                                 const std::function<std::string()>& body)
    {
        std::optional<std::string> report =
            runInPrivateNetwork(hosts, SilentNameServer::resolverConfiguration(resolverTimeoutSeconds), [&] {
                // Has to come before the body makes its first session.
                ForkGate::catchUpAfterFork();
                return body();
            });
        // An empty report could also come from a body, so the missing network is remembered
        // separately.
        if (!report)
            m_skipped = true;
        return report.value_or("");
    }

    // Needed because GTEST_SKIP returns just from the function it stands in: the helper cannot
    // skip the test, so it leaves this flag for the macro in the test body.
    bool m_skipped = false;
    // Proxy variables of the machine would send requests to a proxy instead of the servers under
    // test. Held for the whole life of the fixture.
    const NoProxyEnvironment m_noProxy;
};

// Use it after inPrivateNetwork and before comparing the report, which is empty when no network
// could be made.
#define SKIP_WITHOUT_PRIVATE_NETWORK()                                                                                \
    if (m_skipped)                                                                                                    \
    GTEST_SKIP() << "the machine gives no private network and mount namespaces"

TEST_F(SessionNameLookup, LoopbackNamesReachLoopbackWhicheverAddressTheServerListensOn)
{
    // The hosts file gives localhost an IPv4 address alone and does not mention ingest.localhost.
    // Reaching a server on ::1, and the second name at all, therefore depends on the client's own
    // handling of loopback names.
    const std::string report = inPrivateNetwork("127.0.0.1 localhost\n", 1, [] {
        SilentNameServer nameServer;
        HttpsTestServer onIPv6Only({}, "::1");
        HttpsTestServer named({"ingest.localhost"});
        // Two sessions, since each is set up to trust the authority of its own server.
        RoreDedHTTPSession toIPv6(trusting(onIPv6Only)), toNamed(trusting(named));
        return "localhost, served on [::1] only: "
            + outcome(toIPv6, "https://localhost:" + std::to_string(onIPv6Only.port()) + "/")
            + "\ningest.localhost: " + outcome(toNamed, "https://ingest.localhost:" + std::to_string(named.port()) + "/")
            + "\nquestions to the name server: " + std::to_string(nameServer.questions().size());
    });
    SKIP_WITHOUT_PRIVATE_NETWORK();
    EXPECT_EQ(report, "localhost, served on [::1] only: 200\ningest.localhost: 200\nquestions to the name server: 0");
}

TEST_F(SessionNameLookup, ANameWhoseServerMovedIsLookedUpAgainOnceConnectingFails)
{
    const std::string report = inPrivateNetwork("127.0.0.2 ingest.test\n", 1, [] {
        auto old = std::make_unique<HttpsTestServer>(std::vector<std::string>{"ingest.test"}, "127.0.0.2");
        const int port = old->port();
        const std::string url = "https://ingest.test:" + std::to_string(port) + "/";
        RoreDedHTTPSession session(trusting(*old));
        std::string report = "before the move: " + outcome(session, url);
        old.reset();
        std::ofstream("/etc/hosts") << "127.0.0.3 ingest.test\n";
        // Same name and same port, so the URL stays unchanged and the address is the one thing
        // that differs.
        HttpsTestServer moved({"ingest.test"}, "127.0.0.3", port);
        // Far less than the minute a name's addresses are kept while connecting to them works.
        const auto limit = std::chrono::steady_clock::now() + 10s;
        std::string last;
        // Repeats because a request may still go to the remembered address and fail. Success is
        // judged by the new server having received a request, not by the outcome of a particular
        // attempt.
        while (std::chrono::steady_clock::now() < limit && moved.requestCount() == 0) {
            last = outcome(session, url);
            std::this_thread::sleep_for(100ms);
        }
        return report
            + (moved.requestCount() ? "\nthe new address was reached"
                                    : "\nthe new address was not reached within 10 s, the last request ending with "
                       + last);
    });
    SKIP_WITHOUT_PRIVATE_NETWORK();
    EXPECT_EQ(report, "before the move: 200\nthe new address was reached");
}

TEST_F(SessionNameLookup, BehindAProxyOnlyTheProxysNameIsLookedUp)
{
    // The hosts file knows the proxy but not ingest.test, so looking up the target would leave a
    // question at the name server.
    const std::string report = inPrivateNetwork("127.0.0.1 proxy.test\n", 2, [] {
        SilentNameServer nameServer;
        RawSocketServer proxy(RawSocketServer::Transport::plain);
        // Refusing the tunnel is enough: the CONNECT line already shows what the client asked for,
        // and no TLS or target server is needed.
        proxy.setStandingBehaviour(proxy.reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
        const std::string proxyURL = "http://proxy.test:" + std::to_string(proxy.port());
        RoreDedURLSessionConfiguration configured;
        configured.proxy = proxyURL;
        RoreDedHTTPSession throughConfigured(configured);
        outcome(throughConfigured, "https://ingest.test/");
        {
            // The override lasts for this block, and the session is made and used inside it. This
            // covers the second way to name a proxy, through the environment.
            const EnvironmentOverride environment("https_proxy", proxyURL.c_str());
            RoreDedHTTPSession throughEnvironment({});
            outcome(throughEnvironment, "https://ingest.test/");
        }
        std::string report = "questions to the name server:";
        for (const std::string& question : nameServer.questions())
            report += " " + question;
        report += "\nthe proxy was asked:";
        // Cut at the first carriage return, which leaves the request line without its headers.
        for (const std::string& request : proxy.requests())
            report += "\n  " + request.substr(0, request.find('\r'));
        return report;
    });
    SKIP_WITHOUT_PRIVATE_NETWORK();
    // One CONNECT from each session, both with the target's name unresolved, and nothing after the
    // colon of the first line.
    EXPECT_EQ(report, "questions to the name server:\nthe proxy was asked:\n  CONNECT ingest.test:443 HTTP/1.1\n  "
                      "CONNECT ingest.test:443 HTTP/1.1");
}

TEST_F(SessionNameLookup, AFailedLookUpIsRememberedInsteadOfAskedAgainForTheNextRequest)
{
    const std::string report = inPrivateNetwork("", 1, [] {
        SilentNameServer nameServer;
        RoreDedHTTPSession session({});
        const std::string first = outcome(session, "https://ingest.test/");
        // Taken after the first request, so the difference below counts the questions of the
        // second one alone.
        const size_t asked = nameServer.questions().size();
        const auto start = std::chrono::steady_clock::now();
        const std::string second = outcome(session, "https://ingest.test/");
        // The resolver waits a second for the silent server. An answer within half a second
        // therefore cannot have come from a new look-up that ran into its timeout.
        const bool prompt = std::chrono::steady_clock::now() - start < 500ms;
        return "first: " + first + "\nsecond: " + second + (prompt ? ", at once" : ", after waiting")
            + "\nquestions for the second: " + std::to_string(nameServer.questions().size() - asked);
    });
    SKIP_WITHOUT_PRIVATE_NETWORK();
    EXPECT_EQ(report, "first: code -1003\nsecond: code -1003, at once\nquestions for the second: 0");
}

// The sockets of this process that a program it starts would inherit.
std::set<std::string> inheritableSockets()
{
    std::set<std::string> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed between the listing and this read. The error code keeps that
        // from throwing, and the empty target is then passed over.
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        const int descriptor = std::atoi(entry.path().filename().c_str());
        // Negative when the descriptor has gone in the meantime; testing the flag bits of -1 would
        // be meaningless.
        const int flags = fcntl(descriptor, F_GETFD);
        if (target.starts_with("socket:") && flags >= 0 && !(flags & FD_CLOEXEC))
            sockets.insert(target);
    }
    return sockets;
}

// The target is a literal address and needs no look-up, while the proxy's name cannot be resolved:
// the hosts file is empty and the name server silent.
TEST_F(SessionNameLookup, AnIPv6AddressBehindAProxyWithoutAddressLeavesNoInheritableSocket)
{
    const std::string report = inPrivateNetwork("", 2, [] {
        SilentNameServer nameServer;
        RoreDedURLSessionConfiguration configuration;
        configuration.proxy = "http://proxy.test:3128";
        RoreDedHTTPSession session(configuration);
        // Sockets open before the request, such as the name server's, are not the request's doing
        // and are left out of the count.
        const std::set<std::string> before = inheritableSockets();
        std::set<std::string> appeared;
        std::string ended;
        std::atomic<bool> done{false};
        // The request runs on its own thread so that this one can watch the descriptors while it
        // is under way; a look afterwards would miss a socket that is already closed.
        std::thread request([&] {
            ended = outcome(session, "https://[::1]:9/");
            done = true;
        });
        while (!done) {
            for (const std::string& socket : inheritableSockets())
                if (!before.contains(socket))
                    appeared.insert(socket);
            // Sampling every two milliseconds catches a socket that stays open at least that long;
            // a shorter-lived one can slip between two looks.
            std::this_thread::sleep_for(2ms);
        }
        // The join makes reading ended safe from a data race, and the report is built after it.
        request.join();
        return "outcome: " + ended + "\ninheritable sockets that appeared: " + std::to_string(appeared.size());
    });
    SKIP_WITHOUT_PRIVATE_NETWORK();
    EXPECT_EQ(report, "outcome: code -1003\ninheritable sockets that appeared: 0");
}

} // namespace
