#pragma once

#include "RoreDed/Models/RoreDedEvent.h"
#include "RoreDed/Network/RoreDedAPIError.h"
#include "RoreDed/Network/RoreDedHTTPSession.h"
#include "RoreDed/Network/RoreDedURLComponents.h"
#include "RoreDed/Network/RoreDedUploadResponse.h"
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Utils/Gzip.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The client's one HTTP client: one session for every request to the analytics service. Every operation
// completes exactly once: on the caller's thread when no request can be built, otherwise on the session's
// delegate queue. Nothing is thrown; failures are results and diagnostics. Safe to call from any thread.
class RoreDedApi {
public:
    using JSONCompletion =
        std::function<void(std::optional<RoreDedProperties> dictionary, std::optional<RoreDedAPIError> error)>;
    using Events = std::vector<std::shared_ptr<RoreDedEvent>>;
    // Compresses an upload body; a failure sends the body as it is.
    using BodyCompressor = std::function<RoreDedExpected<RoreDedData, GzipError>(const RoreDedData&)>;

    explicit RoreDedApi(std::shared_ptr<RoreDedConfig> config,
                        std::shared_ptr<roreded::Clock> clock = roreded::Clock::system(),
                        BodyCompressor compressor = gzipCompressor);

    // gzip at zlib's default level.
    static RoreDedExpected<RoreDedData, GzipError> gzipCompressor(const RoreDedData& body);

    void batch(const Events& events, RoreDedUploadCompletion completion) const;
    // Sets every event's api key to the project token.
    void snapshot(const Events& events, RoreDedUploadCompletion completion) const;
    void logs(const RoreDedProperties& payload, RoreDedUploadCompletion completion) const;
    void pushSubscription(const std::string& distinctId, const std::string& deviceToken, const std::string& appId,
                          const std::optional<std::string>& identityToken, RoreDedUploadCompletion completion) const;
    void deletePushSubscription(const std::string& distinctId, const std::string& deviceToken,
                                const std::string& appId, const std::optional<std::string>& identityToken,
                                RoreDedUploadCompletion completion) const;
    void flags(const std::string& distinctId, const std::optional<std::string>& anonymousId,
               const std::optional<std::string>& deviceId, const std::map<std::string, std::string>& groups,
               const RoreDedProperties& personProperties,
               const std::optional<std::map<std::string, RoreDedProperties>>& groupProperties,
               JSONCompletion completion) const;
    void remoteConfig(JSONCompletion completion) const;

    // The URL of an endpoint under the configured host: the host's path and the endpoint path joined, every run
    // of "/" collapsed, the query replaced by the items. Nothing when the host cannot carry one.
    std::optional<std::string> endpointURL(const std::string& path, const RoreDedQueryItems& queryItems = {}) const;
    // The remote configuration's URL: on the region's assets host for an ingestion host, else on the host.
    std::string remoteConfigURL() const;

    const RoreDedHTTPSession& session() const { return *m_session; }

    static constexpr std::chrono::milliseconds defaultTimeout{10000};

private:
    struct Upload {
        std::string name;
        std::string path;
        RoreDedQueryItems queryItems;
        std::string method = "POST";
        std::string malformedURLMessage;
    };

    void applyCustomHeaders(RoreDedHTTPRequest& request) const;
    RoreDedHTTPRequest makeRequest(const std::string& url, const std::string& method) const;
    void upload(const Upload& upload, const std::function<std::optional<RoreDedData>()>& body,
                const std::function<void()>& onURLBuilt, RoreDedUploadCompletion completion) const;
    void sendPushSubscription(const std::string& method, const std::string& endpointName,
                              const std::string& distinctId, const std::string& deviceToken,
                              const std::string& appId, const std::optional<std::string>& identityToken,
                              RoreDedUploadCompletion completion) const;

    std::shared_ptr<RoreDedConfig> m_config;
    std::shared_ptr<roreded::Clock> m_clock;
    BodyCompressor m_compressor;
    std::map<std::string, std::string> m_customRequestHeaders;
    std::shared_ptr<RoreDedHTTPSession> m_session;
};
