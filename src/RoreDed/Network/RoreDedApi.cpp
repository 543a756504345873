/*
 * Builds the client's requests, sends them over one shared session and turns the answers into
 * completions. Batches, snapshots, logs and push subscriptions go through upload(), which resolves
 * the URL, builds and compresses the body and leaves the answer to processUploadResponse. Flags
 * requests go out uncompressed through startFlagsAttempt, which may schedule itself again after a
 * growing delay, while the remote configuration is a single GET; both read a 2xx body with
 * completeWithJSONAnswer. The answer callbacks capture what they need and never refer to the
 * RoreDedApi object itself.
 */
#include "RoreDed/Network/RoreDedApi.h"

#include "RoreDed/Context/SystemFacts.h"
#include "RoreDed/Network/RoreDedServiceHosts.h"
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/JSONWriter.h"
#include "RoreDed/Utils/RoreDedDates.h"
#include "RoreDed/Utils/RoreDedText.h"

#include <algorithm>
#include <cmath>
#include <strings.h>

namespace {

// Ignores case, as HTTP header names do, so "CONTENT-TYPE" is reserved too. The constructor and
// applyCustomHeaders must use the same test: one decides what is stripped on a redirect, the other
// what is sent.
bool isReservedHeader(const std::string& name)
{
    for (const char* reserved : {"content-type", "user-agent", "accept-encoding", "content-encoding"})
        if (strcasecmp(name.c_str(), reserved) == 0)
            return true;
    return false;
}

std::string hostOf(const std::string& url)
{
    return RoreDedURLComponents::split(url).host();
}

// Skips a "/" when the last character kept is one already, so "//a///b/" becomes "/a/b/"; a single
// leading or trailing slash stays.
std::string collapsedSlashes(const std::string& path)
{
    std::string collapsed;
    collapsed.reserve(path.size());
    for (char character : path)
        if (character != '/' || collapsed.empty() || collapsed.back() != '/')
            collapsed += character;
    return collapsed;
}

// An upload body goes out whole or not at all: a body that lost a part would have the records it held deleted
// as delivered.
std::optional<RoreDedData> serialized(const RoreDedValue& value)
{
    std::optional<std::string> text = writeWholeJSON(value);
    if (!text)
        return std::nullopt;
    return RoreDedData(text->begin(), text->end());
}

// Each event as it fits its place in the body: a value nesting too deep there (stored by an earlier version) is
// left out with a diagnostic, never the event or its batch.
RoreDedArray wireEvents(const RoreDedApi::Events& events)
{
    RoreDedArray array;
    // The array keeps one entry per event, in order: an event for which sanitizing gives nothing
    // becomes an empty object.
    for (const std::shared_ptr<RoreDedEvent>& event : events)
        array.emplace_back(
            sanitizeDictionary(event->toJSON(), roreded::eventMaximumNestingDepth).value_or(RoreDedProperties{}));
    return array;
}

// The session's configuration: the application's, or the defaults, with the client's own headers set.
RoreDedURLSessionConfiguration sessionConfiguration(const RoreDedConfig& config)
{
    // This is a copy, so the headers set below never reach the application's own configuration.
    RoreDedURLSessionConfiguration configuration = config.urlSessionConfiguration.value_or(RoreDedURLSessionConfiguration{});
    // The headers are a list that can hold a name more than once, so earlier entries under the
    // name go before the client's value is appended.
    auto set = [&](const std::string& name, const std::string& value) {
        std::erase_if(configuration.additionalHeaders, [&](const auto& header) { return header.first == name; });
        configuration.additionalHeaders.emplace_back(name, value);
    };
    set("Content-Type", "application/json; charset=utf-8");
    set("User-Agent", roreDedSdkName() + "/" + roreDedVersion());
    set("Accept-Encoding", "gzip");
    return configuration;
}

// The port a URL names, or its scheme's default.
std::optional<int> effectivePort(const RoreDedURL& url)
{
    if (std::optional<int> port = url.port())
        return port;
    if (equalsIgnoringCase(url.scheme(), "https"))
        return 443;
    if (equalsIgnoringCase(url.scheme(), "http"))
        return 80;
    // Two URLs of the same unknown scheme without a port still match in sameOrigin, because two
    // empty optionals compare equal.
    return std::nullopt;
}

// Whether both URLs reach the same scheme, host and port.
bool sameOrigin(const std::string& left, const std::string& right)
{
    std::optional<RoreDedURL> first = RoreDedURL::parse(left);
    std::optional<RoreDedURL> second = RoreDedURL::parse(right);
    return first && second && equalsIgnoringCase(first->scheme(), second->scheme())
        && equalsIgnoringCase(first->host(), second->host()) && effectivePort(*first) == effectivePort(*second);
}

// Keeps the headers that may carry credentials (the custom ones and the application's session headers) from
// following a redirect that changes the scheme, the host or the port; once dropped, they stay dropped.
RoreDedHTTPSession::RedirectHook headerStripper(std::vector<std::string> headerKeys)
{
    // The hook owns the key list, because it runs on redirects long after the constructor that
    // collected the keys has returned.
    return [headerKeys = std::move(headerKeys)](const RoreDedHTTPRequest& from, RoreDedHTTPRequest to) {
        if (!sameOrigin(from.url, to.url))
            for (const std::string& key : headerKeys)
                removeHeader(to.headers, key);
        return to;
    };
}

// Copies the bytes as they are, without checking their encoding. The size is passed along, so a
// zero byte does not end the text early.
std::string dataText(const RoreDedData& data)
{
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// A 2xx answer body: a JSON object becomes the dictionary, any other JSON value nothing; no JSON is an error.
void completeWithJSONAnswer(const RoreDedData& data, const std::string& parseFailure,
                            const RoreDedApi::JSONCompletion& completion)
{
    std::optional<RoreDedValue> value = parseJSONValue(dataText(data));
    if (!value) {
        RoreDedJSONParseError error{"The data couldn't be read because it isn't in the correct format."};
        roreDedLog(parseFailure + error.description);
        completion(std::nullopt, error);
        return;
    }
    // A missing error is not proof of a dictionary: a body of "[]" completes with both arguments
    // empty.
    if (const RoreDedProperties* dictionary = value->getIf<RoreDedProperties>())
        completion(*dictionary, std::nullopt);
    else
        completion(std::nullopt, std::nullopt);
}

// Only a timeout and a lost connection are worth another try; other transport errors end the flags
// request at once.
bool isRetryableFlagsError(const RoreDedTransportError& error)
{
    return error.code == RoreDedTransportError::timedOut || error.code == RoreDedTransportError::networkConnectionLost;
}

// Declared ahead because an attempt and its retry call each other.
void startFlagsAttempt(const std::shared_ptr<RoreDedHTTPSession>& session, const RoreDedHTTPRequest& request,
                       int64_t retryCount, int64_t maxRetries, RoreDedApi::JSONCompletion completion,
                       RoreDedDuration delay);

void retryFlagsRequest(const std::shared_ptr<RoreDedHTTPSession>& session, const RoreDedHTTPRequest& request,
                       int64_t retryCount, int64_t maxRetries, const std::string& reason,
                       RoreDedApi::JSONCompletion completion)
{
    // retryCount is the number of retries already made, so the waits run 0.3, 0.6, 1.2 seconds and
    // so on. A count of 6 gives 19.2; 7 would give 38.4 and is held at 30.
    double delay = std::min(0.3 * std::pow(2.0, static_cast<double>(retryCount)), 30.0);
    roreDedLog("[RoreDed] Error calling the flags API: " + reason + ". Retrying in " + shortestDecimalText(delay)
               + " seconds (attempt " + std::to_string(retryCount + 1) + "/" + std::to_string(maxRetries) + ").");
    // Raising the count is what ends the chain. The first request is not counted as a retry: with
    // maxRetries 3, counts 0, 1 and 2 may each retry, so at most four requests go out.
    startFlagsAttempt(session, request, retryCount + 1, maxRetries, std::move(completion),
                      std::chrono::duration_cast<RoreDedDuration>(std::chrono::duration<double>(delay)));
}

// One attempt of a flags request. The session is held by the attempt, so a waiting retry still runs after the
// client that started it has gone.
void startFlagsAttempt(const std::shared_ptr<RoreDedHTTPSession>& session, const RoreDedHTTPRequest& request,
                       int64_t retryCount, int64_t maxRetries, RoreDedApi::JSONCompletion completion,
                       RoreDedDuration delay)
{
    // The callback captures its own copies of the request and the completion, because the
    // parameters are gone when the answer comes and a retry sends the same request again. The
    // delay holds back this attempt only.
    session->start(
        request,
        [session, request, retryCount, maxRetries, completion = std::move(completion)](RoreDedHTTPResult result) {
            if (result.error) {
                // A retry returns without calling the completion, which passes on to the next
                // attempt. That keeps it to one call, made by the last attempt of the chain.
                if (isRetryableFlagsError(*result.error) && retryCount < maxRetries) {
                    retryFlagsRequest(session, request, retryCount, maxRetries, result.error->description(), completion);
                    return;
                }
                roreDedLog("[RoreDed] Error calling the flags API: " + result.error->description());
                completion(std::nullopt, *result.error);
                return;
            }
            // With neither an error nor a usable answer there is nothing to report, so both
            // arguments stay empty; this case is not retried.
            if (!result.response || !result.data) {
                roreDedLog(result.response ? "[RoreDed] Error parsing the flags response: no data"
                                           : "[RoreDed] Error parsing the flags response: unexpected response type");
                completion(std::nullopt, std::nullopt);
                return;
            }
            int64_t status = result.response->statusCode;
            if (status < 200 || status > 299) {
                std::string reason = "status: " + std::to_string(status) + ", body: " + answerBodyText(result.data);
                // Both gateway statuses draw on the same retry count as the transport errors. Any
                // other status outside 200 to 299, such as 500 or 503, fails on the first answer.
                if ((status == 502 || status == 504) && retryCount < maxRetries) {
                    retryFlagsRequest(session, request, retryCount, maxRetries, reason, completion);
                    return;
                }
                roreDedLog("[RoreDed] Error calling flags API: " + reason + ".");
                completion(std::nullopt, InternalRoreDedError::make("Error calling flags API: " + reason + "."));
                return;
            }
            roreDedLog("[RoreDed] Flags called successfully.");
            completeWithJSONAnswer(*result.data, "[RoreDed] Error parsing the flags response: ", completion);
        },
        delay);
}

} // namespace

RoreDedExpected<RoreDedData, GzipError> RoreDedApi::gzipCompressor(const RoreDedData& body)
{
    // In zlib's convention, adding 16 to the window bits selects a gzip header and trailer instead
    // of the zlib wrapper. The result must be gzip, because upload() labels it so in
    // "Content-Encoding".
    return gzipped(body, CompressionLevel::defaultCompression(), Gzip::maxWindowBits + 16);
}

// The config must not be null. The custom headers are read through m_config because the parameter
// has been moved from by then, which relies on m_config being declared before
// m_customRequestHeaders. They are copied once, so later changes to requestHeaders have no effect
// here, whereas host and token are read from the config on each call.
RoreDedApi::RoreDedApi(std::shared_ptr<RoreDedConfig> config, std::shared_ptr<roreded::Clock> clock,
                       BodyCompressor compressor)
    : m_config(std::move(config)), m_clock(std::move(clock)), m_compressor(std::move(compressor)),
      m_customRequestHeaders(m_config->requestHeaders.value_or(std::map<std::string, std::string>{}))
{
    // Reserved names are the client's own, never sent as custom or application headers; stripping them would take
    // the body's "Content-Type" and "Content-Encoding" off a redirected upload.
    RoreDedURLSessionConfiguration session = sessionConfiguration(*m_config);
    std::vector<std::string> keys;
    for (const auto& entry : m_customRequestHeaders)
        if (!isReservedHeader(entry.first))
            keys.push_back(entry.first);
    // sessionConfiguration has already added the client's own three headers to this list; the
    // reserved check passes over them.
    for (const auto& entry : session.additionalHeaders)
        if (!isReservedHeader(entry.first))
            keys.push_back(entry.first);
    // With no keys to strip the hook stays empty and the session is made without one.
    RoreDedHTTPSession::RedirectHook redirectHook;
    if (!keys.empty())
        redirectHook = headerStripper(std::move(keys));
    // The configuration is moved away here, so the keys must have been collected from its headers
    // before.
    m_session = std::make_shared<RoreDedHTTPSession>(std::move(session), std::move(redirectHook));
}

std::optional<std::string> RoreDedApi::endpointURL(const std::string& path, const RoreDedQueryItems& queryItems) const
{
    RoreDedURLComponents components = RoreDedURLComponents::split(m_config->host().absoluteString());
    // Without a scheme and an authority there is nothing to attach an endpoint path to.
    if (components.scheme.empty() || !components.authority)
        return std::nullopt;
    // The extra "/" lets either side leave out its own slash. A host path "/proxy/" and the
    // endpoint "/batch" join to "/proxy///batch", which collapses to "/proxy/batch".
    components.path = collapsedSlashes(components.path + "/" + path);
    components.setQueryItems(queryItems);
    std::string url = components.string();
    // The joined text is parsed once more, so callers get either a URL that parses or nothing.
    if (!RoreDedURL::parse(url))
        return std::nullopt;
    return url;
}

std::string RoreDedApi::remoteConfigURL() const
{
    const std::string& host = m_config->host().absoluteString();
    // Only an exact match of the whole host text moves the request to an assets host; any other
    // host, such as a proxy, serves the configuration itself.
    std::string base = host;
    if (host == RoreDedServiceHosts::usIngestion)
        base = RoreDedServiceHosts::usAssets;
    else if (host == RoreDedServiceHosts::euIngestion)
        base = RoreDedServiceHosts::euAssets;
    RoreDedURLComponents components = RoreDedURLComponents::split(base);
    std::string component = "array/" + m_config->projectToken() + "/config";
    // Adds a slash only when the path does not end in one, so an empty path becomes
    // "/array/<token>/config". Unlike endpointURL, this leaves runs of slashes in the base path
    // alone.
    components.path += components.path.ends_with('/') ? component : "/" + component;
    return components.string();
}

void RoreDedApi::applyCustomHeaders(RoreDedHTTPRequest& request) const
{
    // Custom headers go to the configured host only, so a remote configuration request that moved
    // to an assets host travels without them. The hosts are compared, not the ports or schemes.
    if (m_customRequestHeaders.empty() || hostOf(request.url) != m_config->host().host())
        return;
    // A header already on the request wins over the custom one of the same name, and reserved
    // names are left to the client.
    for (const auto& [name, value] : m_customRequestHeaders)
        if (!hasHeader(request.headers, name) && !isReservedHeader(name))
            request.headers.emplace_back(name, value);
}

RoreDedHTTPRequest RoreDedApi::makeRequest(const std::string& url, const std::string& method) const
{
    RoreDedHTTPRequest request;
    request.url = url;
    request.method = method;
    request.timeout = defaultTimeout;
    // Must follow the assignment of the URL, whose host decides whether the custom headers apply.
    applyCustomHeaders(request);
    return request;
}

// Both callbacks run before this method returns, which is why callers may pass lambdas that
// capture their arguments by reference. Neither may be stored or handed to the session's callback.
void RoreDedApi::upload(const Upload& upload, const std::function<std::optional<RoreDedData>()>& body,
                        const std::function<void()>& onURLBuilt, RoreDedUploadCompletion completion) const
{
    std::optional<std::string> url = endpointURL(upload.path, upload.queryItems);
    if (!url) {
        roreDedLog(upload.malformedURLMessage);
        // No session callback will follow on this path, so the completion has to be called here;
        // the same holds when the body cannot be built.
        completion(RoreDedUploadInfo{});
        return;
    }
    // Runs between the two steps on purpose: after the URL is known to be good, so a bad host
    // leaves the events untouched, and before the body is built, so the body shows what the hook
    // changed.
    if (onURLBuilt)
        onURLBuilt();
    std::optional<RoreDedData> json = body();
    if (!json) {
        roreDedLog("[RoreDed] Error parsing the " + upload.name + " body");
        completion(RoreDedUploadInfo{});
        return;
    }
    RoreDedHTTPRequest request = makeRequest(*url, upload.method);
    // The body is passed without being given up, since it is still needed should compression fail.
    RoreDedExpected<RoreDedData, GzipError> compressed = m_compressor(*json);
    if (compressed) {
        request.headers.emplace_back("Content-Encoding", "gzip");
        request.body = std::move(compressed).value();
    } else {
        roreDedLog("[RoreDed] Error gzipping the " + upload.name + " body, sending it uncompressed: "
                   + compressed.error().message + ".");
        // The fallback starts from a new request that carries no "Content-Encoding", as that
        // header would misdescribe a plain body.
        request = makeRequest(*url, upload.method);
        request.body = std::move(*json);
    }
    // Only the name and the completion are captured: the `upload` argument is a temporary of the
    // caller and is gone when the answer arrives.
    m_session->start(std::move(request), [name = upload.name, completion = std::move(completion)](RoreDedHTTPResult result) {
        processUploadResponse(name, result, completion);
    });
}

void RoreDedApi::batch(const Events& events, RoreDedUploadCompletion completion) const
{
    upload({"batch", "/batch", {}, "POST", "[RoreDed] Malformed batch URL error."},
           [&] {
               // The body is built during the call, so later changes to the events do not reach
               // it. "sent_at" comes from the injected clock at that moment, not from the events.
               RoreDedProperties body{{"api_key", m_config->projectToken()},
                                      {"batch", wireEvents(events)},
                                      {"sent_at", apiDateFormatter.string(m_clock->now())}};
               return serialized(RoreDedValue(std::move(body)));
           },
           {}, std::move(completion));
}

void RoreDedApi::snapshot(const Events& events, RoreDedUploadCompletion completion) const
{
    // The body is a bare array without the "api_key" envelope that batch() uses, so the project
    // key has to travel in the events themselves.
    upload({"snapshot", m_config->snapshotEndpoint, {}, "POST", "[RoreDed] Malformed snapshot URL error."},
           [&] { return serialized(RoreDedValue(wireEvents(events))); },
           [&] {
               // Writes through the shared pointers into the caller's own events, so the key stays
               // set after the call. It has to happen before wireEvents calls toJSON on them.
               for (const std::shared_ptr<RoreDedEvent>& event : events)
                   event->apiKey = m_config->projectToken();
           },
           std::move(completion));
}

void RoreDedApi::logs(const RoreDedProperties& payload, RoreDedUploadCompletion completion) const
{
    // The token travels in the query here, and the payload is sent as given, with nothing added to
    // it.
    upload({"logs", "/i/v1/logs", {{"token", m_config->projectToken()}}, "POST", "[RoreDed] Malformed logs URL error."},
           [&] { return serialized(RoreDedValue(payload)); }, {},
           std::move(completion));
}

void RoreDedApi::pushSubscription(const std::string& distinctId, const std::string& deviceToken,
                                  const std::string& appId, const std::optional<std::string>& identityToken,
                                  RoreDedUploadCompletion completion) const
{
    sendPushSubscription("POST", "push subscription", distinctId, deviceToken, appId, identityToken,
                         std::move(completion));
}

void RoreDedApi::deletePushSubscription(const std::string& distinctId, const std::string& deviceToken,
                                        const std::string& appId, const std::optional<std::string>& identityToken,
                                        RoreDedUploadCompletion completion) const
{
    sendPushSubscription("DELETE", "push unsubscription", distinctId, deviceToken, appId, identityToken,
                         std::move(completion));
}

// Registering and removing share this path and body; they differ only in the HTTP method and in
// the name used for diagnostics.
void RoreDedApi::sendPushSubscription(const std::string& method, const std::string& endpointName,
                                      const std::string& distinctId, const std::string& deviceToken,
                                      const std::string& appId, const std::optional<std::string>& identityToken,
                                      RoreDedUploadCompletion completion) const
{
    upload({endpointName, "/api/push_subscriptions/", {}, method, "[RoreDed] Malformed push subscriptions URL error."},
           [&] {
               RoreDedProperties body{{"api_key", m_config->projectToken()},
                                      {"distinct_id", distinctId},
                                      {"device_token", deviceToken},
                                      {"platform", "ios"},
                                      {"app_id", appId}};
               // The key is left out altogether when there is no token, rather than sent as null.
               if (identityToken)
                   body["identity_token"] = *identityToken;
               return serialized(RoreDedValue(std::move(body)));
           },
           {}, std::move(completion));
}

void RoreDedApi::flags(const std::string& distinctId, const std::optional<std::string>& anonymousId,
                       const std::optional<std::string>& deviceId, const std::map<std::string, std::string>& groups,
                       const RoreDedProperties& personProperties,
                       const std::optional<std::map<std::string, RoreDedProperties>>& groupProperties,
                       JSONCompletion completion) const
{
    // The query item makes the endpoint end in "/flags?v=2".
    std::optional<std::string> url = endpointURL("/flags", {{"v", "2"}});
    if (!url) {
        roreDedLog("[RoreDed] Malformed flags URL error.");
        // Completes with both arguments empty, which the caller cannot tell apart from an answer
        // that was JSON but no object.
        completion(std::nullopt, std::nullopt);
        return;
    }
    // "groups" is sent even when there are none, as an empty object, unlike the optional keys
    // further down.
    RoreDedProperties groupsValue;
    for (const auto& [type, key] : groups)
        groupsValue.emplace(type, key);
    RoreDedProperties body{{"api_key", m_config->projectToken()},
                           {"distinct_id", distinctId},
                           {"groups", std::move(groupsValue)},
                           {"timezone", currentTimeZone(SystemFactPaths{})}};
    // Absent identifiers are left out of the body, but an empty string counts as present and is
    // sent.
    if (anonymousId)
        body["$anon_distinct_id"] = *anonymousId;
    if (deviceId)
        body["$device_id"] = *deviceId;
    // For the collections from here on, empty is treated like absent and the key is left out.
    if (!personProperties.empty())
        body["person_properties"] = personProperties;
    if (groupProperties && !groupProperties->empty()) {
        RoreDedProperties value;
        for (const auto& [type, properties] : *groupProperties)
            value.emplace(type, properties);
        body["group_properties"] = std::move(value);
    }
    if (m_config->evaluationContexts && !m_config->evaluationContexts->empty()) {
        RoreDedArray contexts(m_config->evaluationContexts->begin(), m_config->evaluationContexts->end());
        body["evaluation_contexts"] = std::move(contexts);
    }
    std::optional<RoreDedData> json = toJSONData(body);
    if (!json) {
        roreDedLog("[RoreDed] Error parsing the flags body");
        completion(std::nullopt, std::nullopt);
        return;
    }
    RoreDedHTTPRequest request = makeRequest(*url, "POST");
    request.body = std::move(*json);
    // The retry limit is read once here, so changing the config does not affect a chain already
    // under way. A limit of 0 means a single attempt, because 0 < 0 fails in the retry test.
    startFlagsAttempt(m_session, request, 0, m_config->featureFlagRequestMaxRetries, std::move(completion),
                      RoreDedDuration::zero());
}

void RoreDedApi::remoteConfig(JSONCompletion completion) const
{
    std::string url = remoteConfigURL();
    // remoteConfigURL returns its text unchecked, so it has to be parsed here before a request is
    // made from it.
    if (!RoreDedURL::parse(url)) {
        roreDedLog("[RoreDed] Error calling the remote config API: unable to create request");
        completion(std::nullopt, std::nullopt);
        return;
    }
    // There is one attempt only: a timeout or a 502, which flags() would retry, goes straight to
    // the completion.
    m_session->start(makeRequest(url, "GET"), [completion = std::move(completion)](RoreDedHTTPResult result) {
        if (result.error) {
            roreDedLog("[RoreDed] Error calling the remote config API: " + result.error->message);
            completion(std::nullopt, *result.error);
            return;
        }
        // As with flags, an answer without a response or data completes with neither a dictionary
        // nor an error.
        if (!result.response || !result.data) {
            roreDedLog(result.response ? "[RoreDed] Error parsing the remote config response: no data"
                                       : "[RoreDed] Error parsing the remote config response: unexpected response type");
            completion(std::nullopt, std::nullopt);
            return;
        }
        int64_t status = result.response->statusCode;
        if (status < 200 || status > 299) {
            // The same text serves the log and the error; only the log line gets the prefix.
            std::string text = "Error calling the remote config API: status: " + std::to_string(status)
                + ", body: " + answerBodyText(result.data) + ".";
            roreDedLog("[RoreDed] " + text);
            completion(std::nullopt, InternalRoreDedError::make(text));
            return;
        }
        // Logged for the status alone, before the body is parsed, so a parsing error may still
        // follow this line.
        roreDedLog("[RoreDed] Remote config called successfully.");
        completeWithJSONAnswer(*result.data, "[RoreDed] Error parsing the remote config response: ", completion);
    });
}
