#include "RoreDed/Network/RoreDedHTTPSession.h"

#include "RoreDed/Network/CurlCloseOnExec.h"
#include "RoreDed/Network/HTTPIOThreads.h"
#include "RoreDed/Network/RoreDedCurlErrors.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/SerialQueue.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <strings.h>
#include <list>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <vector>

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long the I/O thread sleeps at most between looks at its inbox and its timers.
constexpr int pollSliceMilliseconds = 250;

// How long a name's addresses serve new connections, as long as libcurl keeps those it looks up itself.
constexpr std::chrono::seconds addressesLifetime{60};

// How long a lookup that found no address is remembered: ten times as long as it took, so that a name server that
// never answers holds the network thread a tenth of the time at most, while a quick failure (as with no network)
// is tried again a second later.
std::chrono::steady_clock::duration failedLookUpHold(std::chrono::steady_clock::duration took)
{
    return std::clamp<std::chrono::steady_clock::duration>(10 * took, std::chrono::seconds(1), addressesLifetime);
}

// A multi handle, once libcurl is initialised.
WakeableMulti* initializeCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        initializeCurlWithoutInheritableFiles();
        HTTPIOThreads::shared().stopAtExit();
    });
    return WakeableMulti::make();
}

bool isRedirect(int64_t status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only https is spoken: events, keys and custom headers never travel in clear text.
bool isSecureURL(std::string_view url)
{
    return url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0;
}

RoreDedTransportError insecureURLRefused()
{
    return {RoreDedTransportError::insecureConnectionRefused,
            "A secure connection is required: a plain http URL is refused"};
}

// The request a redirect makes. A request with a body repeats its method and body whatever the status: an upload
// counts as delivered only when the records themselves were accepted, never by the answer to a body-less GET.
// A body-less request answered 303 goes on as a GET, but for HEAD and POST, which keep their method.
RoreDedHTTPRequest redirected(const RoreDedHTTPRequest& request, int64_t status, std::string location)
{
    RoreDedHTTPRequest next = request;
    next.url = std::move(location);
    bool becomesGet = status == 303 && !request.body && request.method != "HEAD" && request.method != "POST";
    if (becomesGet) {
        next.method = "GET";
        removeHeader(next.headers, "Content-Encoding");
        removeHeader(next.headers, "Content-Length");
    }
    return next;
}

} // namespace

namespace httpsession {

// A request on its way. Named outside the anonymous namespace: the session's core, a class of the header's, holds
// transfers.
struct Transfer {
    RoreDedHTTPRequest request;
    RoreDedHTTPSession::Completion completion;
    int redirects = 0;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* addresses = nullptr;
    Route route;
    std::vector<ScopedAddress> scopes;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    RoreDedData body;
    RoreDedHeaders responseHeaders;
    std::string acceptEncoding;
    // Progress as libcurl last reported it, to tell an idle transfer from a slow one.
    curl_off_t bytesMoved = -1;
    SteadyTime lastProgress;
    std::chrono::milliseconds idleTimeout{0};
    SteadyTime deadline;
    bool timedOut = false;
    bool answerTooLarge = false;

    ~Transfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
        curl_slist_free_all(addresses);
    }
};

} // namespace httpsession

namespace {

using httpsession::Transfer;

// Keeps the answer's bytes as libcurl hands them over, already decompressed; one past the cap ends the transfer.
size_t writeBody(char* data, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    if (transfer->body.size() + size * count > RoreDedHTTPSession::maximumAnswerBytes) {
        transfer->answerTooLarge = true;
        RoreDedData().swap(transfer->body);
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->body.insert(transfer->body.end(), data, data + size * count);
    return size * count;
}

size_t writeHeader(char* data, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer head (after an interim 100 Continue, for example) replaces what came before.
        transfer->responseHeaders.clear();
        return size * count;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return size * count;
    auto trimmed = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
            text.remove_suffix(1);
        return std::string(text);
    };
    transfer->responseHeaders.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return size * count;
}

// Ends a transfer that moved no byte either way for its idle timeout.
int watchProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto* transfer = static_cast<Transfer*>(context);
    auto now = std::chrono::steady_clock::now();
    if (downloaded + uploaded != transfer->bytesMoved) {
        transfer->bytesMoved = downloaded + uploaded;
        transfer->lastProgress = now;
        return 0;
    }
    if (now - transfer->lastProgress < transfer->idleTimeout)
        return 0;
    transfer->timedOut = true;
    return 1;
}

} // namespace

class RoreDedHTTPSession::Core : public std::enable_shared_from_this<Core> {
public:
    Core(RoreDedURLSessionConfiguration configuration, RedirectHook redirectHook)
        : configuration(std::move(configuration))
        , redirectHook(std::move(redirectHook))
        , delegateQueue(std::make_shared<SerialQueue>("com.roreded.session.delegate"))
        , multi(initializeCurlOnce())
        , authorities(readAuthorities(this->configuration.caBundle))
    {
        for (const std::string& entry : this->configuration.connectTo)
            connectTo = curl_slist_append(connectTo, entry.c_str());
        // libcurl only reads a blob it is told not to copy.
        if (authorities)
            authoritiesBlob = {const_cast<char*>(authorities->data()), authorities->size(), CURL_BLOB_NOCOPY};
    }

    // Runs on the I/O thread, or on whichever thread lets go last once that thread has ended (at exit, one
    // finishing an answer whose completion held the session): the multi handle goes only while no exit has begun.
    ~Core()
    {
        ForkGate::catchUpAfterFork();
        curl_slist_free_all(connectTo);
        if (multi)
            HTTPIOThreads::shared().cleanUp(multi);
    }

    void launch()
    {
        HTTPIOThreads::shared().start(multi, [self = shared_from_this()]() mutable {
            pthread_setname_np(pthread_self(), "roreded-http");
            self->run();
            ForkGate::Hold hold;
            HTTPIOThreads::shared().left(self->multi);
            // The last owner cleans up the multi handle here, before the thread counts as ended.
            self.reset();
        });
    }

    // In a child forked without exec: the I/O thread and the requests started or waiting are the parent's, which
    // sends them. Their handles stay as they are (cleaning one up here could end a TLS session the parent still
    // uses); each request ends with an error here, and from its next request on the session goes on with a multi
    // handle and a thread of this process.
    void restartInChild(bool clientWorks)
    {
        if (!clientWorks || weak_from_this().expired())
            return;
        std::vector<std::unique_ptr<Transfer>> parents;
        for (auto& [easy, transfer] : active) {
            transfer->easy = nullptr;
            parents.push_back(std::move(transfer));
        }
        for (Waiting& waiting : inbox)
            parents.push_back(std::move(waiting.transfer));
        active.clear();
        inbox.clear();
        for (std::unique_ptr<Transfer>& transfer : parents)
            finish(std::move(transfer),
                   RoreDedTransportError{RoreDedTransportError::networkConnectionLost,
                                         "The request belonged to the process this one was forked from"});
        multi = nullptr;
        launchOnRequest = true;
    }

    void schedule(std::unique_ptr<Transfer> transfer, RoreDedDuration delay)
    {
        bool launching = false;
        WakeableMulti* wakeable = nullptr;
        {
            std::lock_guard lock(mutex);
            auto due = std::chrono::steady_clock::now()
                + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
            inbox.push_back({due, std::move(transfer)});
            launching = std::exchange(launchOnRequest, false);
            if (launching)
                multi = WakeableMulti::make();
            wakeable = multi;
        }
        if (launching)
            launch();
        if (wakeable)
            wakeable->wake();
    }

    void close()
    {
        WakeableMulti* wakeable = nullptr;
        {
            std::lock_guard lock(mutex);
            closing = true;
            wakeable = multi;
        }
        // Transfers under way still finish and report on the I/O thread, which owns the core until they have: the
        // owner never waits on the network, however long a host takes to answer or to time out.
        if (wakeable)
            wakeable->wake();
    }

    const RoreDedURLSessionConfiguration configuration;
    const RedirectHook redirectHook;
    const std::shared_ptr<SerialQueue> delegateQueue;

private:
    struct Waiting {
        SteadyTime due;
        std::unique_ptr<Transfer> transfer;
    };

    void run()
    {
        for (;;) {
            const SteadyTime roundStart = std::chrono::steady_clock::now();
            lookUpNamesOfDueTransfers(roundStart);
            int wait = 0;
            {
                // The thread works holding the fork gate and waits without, so a fork waits at most for one round.
                ForkGate::Hold hold;
                if (!hold || HTTPIOThreads::shared().exiting()) {
                    abandonTransfers();
                    return;
                }
                takeDueTransfers(roundStart);
                int running = 0;
                curl_multi_perform(multi->handle(), &running);
                collectFinished();
                {
                    std::lock_guard lock(mutex);
                    if (closing && inbox.empty() && active.empty())
                        break;
                }
                wait = nextWaitMilliseconds();
            }
            multi->poll(wait);
        }
    }

    // The process is exiting: every transfer ends where it is, without its completion, since what the completion
    // would reach may already be gone.
    void abandonTransfers()
    {
        std::map<CURL*, std::unique_ptr<Transfer>> abandoned;
        {
            std::lock_guard lock(mutex);
            abandoned.swap(active);
            inbox.clear();
        }
        for (const auto& [easy, transfer] : abandoned)
            curl_multi_remove_handle(multi->handle(), easy);
    }

    int nextWaitMilliseconds()
    {
        std::lock_guard lock(mutex);
        auto now = std::chrono::steady_clock::now();
        long wait = pollSliceMilliseconds;
        for (const Waiting& waiting : inbox) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waiting.due - now).count();
            wait = std::clamp<long>(left, 0, wait);
        }
        return static_cast<int>(wait);
    }

    // Outside the fork gate, since a lookup may wait for a name server: the names that transfers due by `round`
    // connect to, unless what their last lookup found still holds.
    void lookUpNamesOfDueTransfers(SteadyTime round)
    {
        std::set<HostAndPort> names;
        {
            std::lock_guard lock(mutex);
            for (const Waiting& waiting : inbox)
                if (waiting.due <= round)
                    for (HostAndPort& name : routeOf(waiting.transfer->request.url, configuration).names)
                        if (auto found = lookedUp.find(name); found == lookedUp.end() || found->second.until <= round)
                            names.insert(std::move(name));
        }
        std::vector<std::pair<HostAndPort, LookedUp>> found;
        for (const HostAndPort& name : names) {
            const SteadyTime start = std::chrono::steady_clock::now();
            std::optional<Addresses> addresses = lookUp(name);
            const SteadyTime end = std::chrono::steady_clock::now();
            const auto hold = addresses ? std::chrono::steady_clock::duration(addressesLifetime)
                                        : failedLookUpHold(end - start);
            found.emplace_back(name, LookedUp{std::move(addresses), end + hold});
        }
        // Changed under the lock, which a fork waits for: a child finds the table whole.
        std::lock_guard lock(mutex);
        for (auto& [name, result] : found)
            lookedUp[name] = std::move(result);
    }

    // Connecting to every address of the transfer's names failed: they may have moved, and are looked up again.
    void forgetAddressesOf(const Transfer& transfer)
    {
        std::lock_guard lock(mutex);
        for (const HostAndPort& name : transfer.route.names)
            if (auto found = lookedUp.find(name); found != lookedUp.end() && found->second.addresses)
                lookedUp.erase(found);
    }

    void takeDueTransfers(SteadyTime round)
    {
        std::vector<std::unique_ptr<Transfer>> due;
        {
            std::lock_guard lock(mutex);
            for (auto entry = inbox.begin(); entry != inbox.end();) {
                if (entry->due <= round) {
                    due.push_back(std::move(entry->transfer));
                    entry = inbox.erase(entry);
                } else {
                    ++entry;
                }
            }
        }
        for (std::unique_ptr<Transfer>& transfer : due)
            begin(std::move(transfer));
    }

    void begin(std::unique_ptr<Transfer> transfer)
    {
        if (!isSecureURL(transfer->request.url)) {
            finish(std::move(transfer), insecureURLRefused());
            return;
        }
        prepare(*transfer);
        if (CURLMcode added = curl_multi_add_handle(multi->handle(), transfer->easy); added != CURLM_OK) {
            finish(std::move(transfer), curlErrorFor(CURLE_FAILED_INIT, curl_multi_strerror(added)));
            return;
        }
        CURL* easy = transfer->easy;
        std::lock_guard lock(mutex);
        active.emplace(easy, std::move(transfer));
    }

    void prepare(Transfer& transfer)
    {
        if (transfer.easy)
            curl_easy_cleanup(transfer.easy);
        curl_slist_free_all(transfer.headerList);
        transfer.headerList = nullptr;
        curl_slist_free_all(transfer.addresses);
        transfer.addresses = nullptr;
        transfer.body.clear();
        transfer.responseHeaders.clear();
        transfer.errorBuffer[0] = '\0';
        transfer.scopes.clear();

        const RoreDedHTTPRequest& request = transfer.request;
        CURL* easy = transfer.easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        openConnectionsClosedOnExec(easy, transfer.scopes);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        // The floor is the client's own, whatever the system's TLS policy allows.
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, writeHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (authorities)
            trustAuthoritiesFromMemory(easy, authoritiesBlob);
        else if (configuration.caBundle)
            curl_easy_setopt(easy, CURLOPT_CAINFO, configuration.caBundle->c_str());
        if (connectTo)
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
        transfer.route = routeOf(request.url, configuration);
        followRoute(easy, transfer.route);
        std::vector<HostAndPort> unhanded;
        for (const HostAndPort& name : transfer.route.names) {
            auto found = lookedUp.find(name);
            if (found == lookedUp.end() || !found->second.addresses) {
                unhanded.push_back(name);
                continue;
            }
            const Addresses& addresses = *found->second.addresses;
            transfer.addresses = curl_slist_append(transfer.addresses, addresses.entry.c_str());
            transfer.scopes.insert(transfer.scopes.end(), addresses.scopes.begin(), addresses.scopes.end());
        }
        curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer.addresses);
        refuseCurlsOwnLookUps(easy, unhanded);

        // The request's timeout is the longest time without progress; the deadline bounds the whole exchange,
        // redirects included.
        std::chrono::milliseconds connect = configuration.connectTimeout.value_or(request.timeout);
        std::chrono::milliseconds idle = configuration.idleTimeout.value_or(request.timeout);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
        auto now = std::chrono::steady_clock::now();
        if (transfer.redirects == 0)
            transfer.deadline = now + configuration.requestDeadline.value_or(defaultRequestDeadline);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline - now);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
        transfer.idleTimeout = idle;
        transfer.bytesMoved = -1;
        transfer.timedOut = false;
        transfer.answerTooLarge = false;
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, watchProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            if (request.method == "HEAD")
                curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            else if (request.method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (request.body || request.method == "POST") {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(request.body ? request.body->size() : 0));
                static const char nothing[] = "";
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                                 request.body && !request.body->empty() ? static_cast<const void*>(request.body->data())
                                                                        : static_cast<const void*>(nothing));
            }
        }

        // Libcurl asks for and decodes compressed answers itself when told which encodings to accept.
        RoreDedHeaders headers = request.headers;
        if (std::optional<std::string> accepted = headerValue(headers, "Accept-Encoding")) {
            transfer.acceptEncoding = *accepted;
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, transfer.acceptEncoding.c_str());
            removeHeader(headers, "Accept-Encoding");
        }
        for (const auto& [name, value] : headers) {
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
        }
        // Bodies go out at once, without waiting for a "100 Continue" first.
        transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    }

    void collectFinished()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi->handle(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            curl_multi_remove_handle(multi->handle(), easy);
            std::unique_ptr<Transfer> transfer;
            {
                std::lock_guard lock(mutex);
                auto found = active.find(easy);
                transfer = std::move(found->second);
                active.erase(found);
            }
            completeOrFollow(std::move(transfer), code);
        }
    }

    void completeOrFollow(std::unique_ptr<Transfer> transfer, CURLcode code)
    {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_URL, &location);
        if (code == CURLE_OK && isRedirect(status) && location) {
            if (transfer->redirects >= maximumRedirects) {
                finish(std::move(transfer), RoreDedTransportError{RoreDedTransportError::httpTooManyRedirects,
                                                                  "too many HTTP redirects"});
                return;
            }
            if (!isSecureURL(location)) {
                finish(std::move(transfer), insecureURLRefused(), status);
                return;
            }
            RoreDedHTTPRequest next = redirected(transfer->request, status, location);
            if (redirectHook)
                next = redirectHook(transfer->request, std::move(next));
            transfer->request = std::move(next);
            ++transfer->redirects;
            // Through the inbox, so that the next round looks its name up first.
            std::lock_guard lock(mutex);
            inbox.push_back({std::chrono::steady_clock::now(), std::move(transfer)});
            return;
        }
        // An interim answer (1xx) is never the request's answer: a transfer that ends after one has none.
        bool interimOnly = status >= 100 && status <= 199;
        if (interimOnly)
            status = 0;
        curl_off_t connected = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_CONNECT_TIME_T, &connected);
        if (code != CURLE_OK && connected == 0)
            forgetAddressesOf(*transfer);
        std::optional<RoreDedTransportError> error;
        if (transfer->timedOut)
            error = curlErrorFor(CURLE_OPERATION_TIMEDOUT, "no data moved within the request's timeout");
        else if (transfer->answerTooLarge)
            error = RoreDedTransportError{RoreDedTransportError::answerTooLarge,
                                          "The answer is larger than the "
                                              + std::to_string(maximumAnswerBytes) + " bytes a request takes"};
        else if (code != CURLE_OK)
            error = curlErrorFor(code, transfer->errorBuffer);
        else if (interimOnly)
            error = curlErrorFor(CURLE_WEIRD_SERVER_REPLY, "only an interim answer arrived");
        finish(std::move(transfer), error, status);
    }

    void finish(std::unique_ptr<Transfer> transfer, std::optional<RoreDedTransportError> error, long status = 0)
    {
        RoreDedHTTPResult result;
        if (status > 0) {
            result.response = RoreDedHTTPResponse{status, std::move(transfer->responseHeaders)};
            result.data = std::move(transfer->body);
        }
        result.error = std::move(error);
        delegateQueue->async([completion = std::move(transfer->completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    }

    WakeableMulti* multi = nullptr;
    curl_slist* connectTo = nullptr;
    const std::optional<std::string> authorities;
    curl_blob authoritiesBlob{};

    // What the last lookup of each of this session's names found (none when it found no address), and until when
    // it holds: changed only by the I/O thread.
    struct LookedUp {
        std::optional<Addresses> addresses;
        SteadyTime until;
    };
    std::map<HostAndPort, LookedUp> lookedUp;

    roreded::GatedMutex mutex;
    bool closing = false;
    bool launchOnRequest = false;
    std::list<Waiting> inbox;
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    ForkHook forkHook{[this](bool clientWorks) { restartInChild(clientWorks); }};
};

RoreDedHTTPSession::RoreDedHTTPSession(RoreDedURLSessionConfiguration configuration, RedirectHook redirectHook)
    : m_core(std::make_shared<Core>(std::move(configuration), std::move(redirectHook)))
{
    m_core->launch();
}

RoreDedHTTPSession::~RoreDedHTTPSession()
{
    m_core->close();
}

void RoreDedHTTPSession::start(RoreDedHTTPRequest request, Completion completion, RoreDedDuration delay)
{
    // The session's headers join the request's once, here, so that a redirect hook sees every header a redirect
    // would carry; the request's own win over those of the same name.
    for (const auto& [name, value] : m_core->configuration.additionalHeaders)
        if (!hasHeader(request.headers, name))
            request.headers.emplace_back(name, value);
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    m_core->schedule(std::move(transfer), delay);
}

bool RoreDedHTTPSession::isDelegateThread() const
{
    return m_core->delegateQueue->isCurrent();
}
