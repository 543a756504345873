#pragma once

#include "RoreDed/Network/RoreDedHTTP.h"
#include "RoreDed/Network/RoreDedURLSessionConfiguration.h"
#include "RoreDed/Runtime/Clock.h"

#include <functional>
#include <memory>

class SerialQueue;

// One HTTP session over libcurl: a single multi handle driven by one I/O thread, so connections are reused
// across requests, and one serial delegate queue on which every completion runs, one at a time. Redirects are
// followed here rather than inside libcurl, so that each new request passes the redirect hook first.
// Only https is spoken, with TLS 1.2 at least: a plain http URL, first or redirected to, fails at once with
// `insecureConnectionRefused` and sends nothing.
// Destroying the session lets the requests already started (and those waiting for a delayed start) run to their
// end and call their completions, without waiting for them.
class RoreDedHTTPSession {
public:
    using Completion = std::function<void(RoreDedHTTPResult)>;
    // Sees every request a redirect is about to make, beside the request redirected, and gives the one to make
    // instead. Both carry the session's headers among their own.
    using RedirectHook = std::function<RoreDedHTTPRequest(const RoreDedHTTPRequest& from, RoreDedHTTPRequest to)>;

    explicit RoreDedHTTPSession(RoreDedURLSessionConfiguration configuration, RedirectHook redirectHook = {});
    ~RoreDedHTTPSession();
    RoreDedHTTPSession(const RoreDedHTTPSession&) = delete;
    RoreDedHTTPSession& operator=(const RoreDedHTTPSession&) = delete;

    // Starts the request at once or after the delay; the completion runs exactly once, on the delegate queue.
    void start(RoreDedHTTPRequest request, Completion completion, RoreDedDuration delay = RoreDedDuration::zero());

    // Whether the calling thread is the delegate queue's.
    bool isDelegateThread() const;

    // The longest one request may take in all, redirects included, unless the configuration says otherwise: a
    // server that keeps a request alive by trickling bytes cannot hold it, and the upload it carries, for longer.
    // The request then fails as timed out.
    static constexpr std::chrono::seconds defaultRequestDeadline{60};
    // The most redirects one request follows before it fails.
    static constexpr int maximumRedirects = 16;
    // The longest answer a request takes, counted after decompression; a longer one ends the transfer with
    // `answerTooLarge`, its bytes dropped, so a hostile or broken server cannot grow the client's memory.
    static constexpr size_t maximumAnswerBytes = 4 * 1024 * 1024;

private:
    class Core;
    std::shared_ptr<Core> m_core;
};
