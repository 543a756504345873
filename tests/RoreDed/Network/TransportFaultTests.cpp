/*
 * Puts the upload client in front of a raw socket server that misbehaves on cue, and checks which
 * error code, status and retry delay reach the callback. A behaviour is queued before the client
 * connects, since the server plays it for the connection that follows. Most tests go through one
 * helper that uploads an empty batch with a one-second idle timeout and waits for its end. The
 * last tests leave the server's behaviour aside and look at a closed port and at the client's
 * threads when the process exits.
 */
#include "RoreDed/Network/RoreDedApi.h"

#include "RoreDed/Utils/RoreDedDates.h"
#include "RoreDed/Support/Awaited.h"
#include "Support/Http/RawSocketServer.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// A client of the raw server, trusting its authority, with a one-second idle timeout so stalls end quickly.
std::shared_ptr<RoreDedConfig> configForRawServer(const RawSocketServer& server)
{
    // The token and the path play no part in these tests, so a placeholder will do.
    auto config = std::make_shared<RoreDedConfig>("token", server.baseUrl());
    RoreDedURLSessionConfiguration session;
    session.caBundle = server.authorityCertificate();
    session.idleTimeout = std::chrono::seconds(1);
    config->urlSessionConfiguration = session;
    return config;
}

// Makes a new client for each call, so a connection broken by one behaviour is not carried over
// into the next upload.
RoreDedUploadInfo uploadOnce(RawSocketServer& server, RawSocketServer::Behaviour behaviour)
{
    server.queueBehaviour(std::move(behaviour));
    RoreDedApi api(configForRawServer(server));
    Awaited<RoreDedUploadInfo> info;
    api.batch({}, [&](const RoreDedUploadInfo& result) { info.set(result); });
    std::optional<RoreDedUploadInfo> result = info.wait();
    EXPECT_TRUE(result);
    return result.value_or(RoreDedUploadInfo{});
}

} // namespace

TEST(TransportFaults, ALostConnectionAndAStallHaveTheirFixedCodes)
{
    LogCapture log;
    RawSocketServer server;
    // An error and a status can be present together. The 200 shows merely that the head was read,
    // so a caller must look at the error before taking the status as success.
    RoreDedUploadInfo lost = uploadOnce(server, server.closeMidAnswer());
    ASSERT_TRUE(lost.error);
    EXPECT_EQ(lost.error->code, RoreDedTransportError::networkConnectionLost);
    EXPECT_EQ(lost.statusCode, 200) << "the head had arrived";

    // Here the connection ends without a single byte. The code is the same as above, but no status
    // can be known.
    RoreDedUploadInfo nothing = uploadOnce(server, server.reply(""));
    ASSERT_TRUE(nothing.error);
    EXPECT_EQ(nothing.error->code, RoreDedTransportError::networkConnectionLost);
    EXPECT_FALSE(nothing.statusCode);

    // The stall of five seconds is well beyond the idle timeout of one, so the client gives up
    // first.
    RoreDedUploadInfo stalled = uploadOnce(server, server.stallFor(std::chrono::seconds(5)));
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.error->code, RoreDedTransportError::timedOut);
    EXPECT_FALSE(stalled.statusCode);
    EXPECT_TRUE(log.contains("[RoreDed] Error calling the batch API: " + stalled.error->description() + "."));
}

TEST(TransportFaults, DroppingTheClientNeverWaitsForAnAnswerYetTheRequestStillEnds)
{
    // The server answers only once the client is gone; a client that waited for the answer would instead end the
    // request by its timeout, while the test still holds the answer back.
    RawSocketServer server;
    Awaited<bool> clientGone;
    server.queueBehaviour([&](RawConnection& connection) {
        connection.readRequest();
        // The limits are staggered. A client whose destructor waited would time out after three
        // seconds, before the server stops holding back at five, and the error would fail the
        // test.
        if (clientGone.wait(std::chrono::seconds(5)))
            connection.send(RawSocketServer::statusLine(200) + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    });
    Awaited<RoreDedUploadInfo> info;
    {
        auto config = configForRawServer(server);
        // Raised from the helper's one second, to leave room for dropping the client and sending
        // the answer.
        config->urlSessionConfiguration->idleTimeout = std::chrono::seconds(3);
        RoreDedApi api(config);
        api.batch({}, [&](const RoreDedUploadInfo& result) { info.set(result); });
    }
    // Reached once the client's destructor has returned at the end of the block above.
    clientGone.set(true);
    std::optional<RoreDedUploadInfo> result = info.wait();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->error) << result->error->description();
    EXPECT_EQ(result->statusCode, 200);
}

TEST(TransportFaults, ASlowAnswerThatKeepsMovingIsNoTimeout)
{
    RawSocketServer server;
    // Two seconds in all, never more than a third of a second without a byte: the timeout is for silence.
    RoreDedUploadInfo info = uploadOnce(server, [](RawConnection& connection) {
        connection.readRequest();
        connection.send(RawSocketServer::statusLine(200) + "Content-Length: 6\r\nConnection: close\r\n\r\n");
        // The text has seven characters and is cut to six to match the announced length. Six
        // pauses of 330 ms make about two seconds, twice the idle timeout, with no single pause
        // reaching it.
        for (char byte : std::string("{\"a\":1}").substr(0, 6)) {
            connection.stall(std::chrono::milliseconds(330));
            connection.send(std::string(1, byte));
        }
    });
    EXPECT_EQ(info.statusCode, 200);
    EXPECT_FALSE(info.error);
}

TEST(TransportFaults, StatusesAndRetryAfterComeThroughWhateverTheBody)
{
    RawSocketServer server;
    // An HTTP date holds whole seconds and the cases before it take time, so the delay read back
    // lies somewhat below 125. The range from 100 to 126 allows for both.
    RoreDedDate inTwoMinutes = std::chrono::system_clock::now() + std::chrono::seconds(125);
    struct Case {
        RawSocketServer::Behaviour behaviour;
        std::optional<int64_t> status;
        std::optional<double> minimumRetryAfter;
        std::optional<double> maximumRetryAfter;
    };
    // The delay is read from a number of seconds or from a date. A past date gives 0, a negative
    // number counts as no delay at all, and 999999 is cut to 3600. Bodies that are no valid JSON
    // change neither the status nor the absence of an error.
    for (Case& each : std::vector<Case>{
             {server.respond(429, "", {"Retry-After: 120"}), 429, 120.0, 120.0},
             {server.respond(503, "", {"Retry-After: " + httpDateString(inTwoMinutes)}), 503, 100.0, 126.0},
             {server.respond(503, "", {"Retry-After: Thu, 01 Jan 1970 00:00:00 GMT"}), 503, 0.0, 0.0},
             {server.respond(429, "", {"Retry-After: -5"}), 429, std::nullopt, std::nullopt},
             {server.respond(429, "", {"Retry-After: 999999"}), 429, 3600.0, 3600.0},
             {server.respond(200, "not json at all"), 200, std::nullopt, std::nullopt},
             {server.respond(500, "{\"trunc"), 500, std::nullopt, std::nullopt},
         }) {
        RoreDedUploadInfo info = uploadOnce(server, each.behaviour);
        EXPECT_EQ(info.statusCode, each.status);
        EXPECT_FALSE(info.error);
        // Both must have a value or neither: a missing delay is not the same as a delay of zero.
        EXPECT_EQ(info.retryAfter.has_value(), each.minimumRetryAfter.has_value());
        if (info.retryAfter && each.minimumRetryAfter) {
            EXPECT_GE(*info.retryAfter, *each.minimumRetryAfter);
            EXPECT_LE(*info.retryAfter, *each.maximumRetryAfter);
        }
    }
}

TEST(TransportFaults, ARefusedConnectionIsATransportErrorWithoutStatus)
{
    // The server takes a port and gives it up at the end of the block, which leaves a port where
    // very likely nothing listens.
    int port = 0;
    {
        RawSocketServer closed;
        port = closed.port();
    }
    // No authority is configured, as the connection is refused before TLS begins.
    auto config = std::make_shared<RoreDedConfig>("token", "https://127.0.0.1:" + std::to_string(port));
    RoreDedApi api(config);
    Awaited<RoreDedUploadInfo> info;
    api.batch({}, [&](const RoreDedUploadInfo& result) { info.set(result); });
    std::optional<RoreDedUploadInfo> result = info.wait();
    ASSERT_TRUE(result && result->error);
    EXPECT_EQ(result->error->code, RoreDedTransportError::cannotConnectToHost);
    EXPECT_FALSE(result->statusCode);
}

namespace {

// Linux keeps at most 15 characters of a thread's name, so a longer name would never match here. A
// listing that cannot be opened counts as no such thread, and a thread that ends during the look
// is passed over.
bool threadNamedRuns(const std::string& name)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            return true;
    }
    return false;
}

// An exit handler registered before the client's, so it runs after it and after those of the libraries it uses:
// the process fails when an HTTP I/O thread is still there, a second after the others have run.
void failWhenAnHTTPThreadOutlivesTheExitHandlers()
{
    // Up to 100 looks with 10 ms between them give threads about a second to finish; the function
    // returns at the first look that finds none.
    for (int look = 0; look < 100; ++look) {
        if (!threadNamedRuns("roreded-http"))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fputs("an HTTP I/O thread outlived the exit handlers\n", stderr);
    // The process is already exiting, and calling std::exit again from an exit handler is
    // undefined. This ends it at once with a code other than the expected 0.
    std::_Exit(1);
}

} // namespace

// Exit handlers run in reverse order of registration, which is why the check is registered before
// the client is made. The threadsafe style gives the child a process in which no earlier test has
// used the client.
TEST(TransportFaults, NoHTTPThreadIsLeftWhenTheProcessExitsMidRequest)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(failWhenAnHTTPThreadOutlivesTheExitHandlers);
            // The request is under way over TLS when the process exits; the client is never closed.
            RawSocketServer server;
            Awaited<bool> requestRead;
            server.queueBehaviour([&](RawConnection& connection) {
                connection.readRequest();
                // Tells the child that the request has arrived. Exiting sooner could end the
                // process before any transfer had begun, and the test would prove nothing.
                requestRead.set(true);
                connection.stall(std::chrono::seconds(30));
            });
            RoreDedApi api(configForRawServer(server));
            api.batch({}, [](const RoreDedUploadInfo&) {});
            requestRead.wait(std::chrono::seconds(10));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
