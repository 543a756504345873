#pragma once

#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/SerialQueue.h"
#include "RoreDed/Runtime/ThreadMainLoop.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The identity tokens that push requests carry, minted by the application's pushIdentityProvider. A mint is
// given a time limit: whichever of the provider's answer and the limit comes first decides, and an answer that
// comes later still fills the cache for the next request for the same person and application id.
class PushIdentityTokens : public std::enable_shared_from_this<PushIdentityTokens> {
public:
    using Completion = std::function<void(std::optional<std::string> identityToken)>;

    PushIdentityTokens(std::shared_ptr<RoreDedConfig> config, std::function<bool()> isAllowedProvider,
                       double mintTimeoutSeconds);

    // Completes exactly once: at once without a provider or with a cached token, else on the provider's
    // callback thread or on the time limit's thread.
    void resolve(const std::string& distinctId, const std::string& appId, Completion completion);
    // Drops the cached token, so the next request mints a fresh one.
    void forget();

private:
    struct CachedIdentityToken {
        std::string token;
        std::string distinctId;
        std::string appId;
    };
    struct Mint;

    std::shared_ptr<RoreDedConfig> m_config;
    std::function<bool()> m_isAllowedProvider;
    const double m_mintTimeoutSeconds;
    roreded::GatedMutex m_lock; // guards the cache and every mint's finished flag
    std::optional<CachedIdentityToken> m_cached;
    SerialQueue m_mintQueue{"roreded.push.mint"};
    ThreadMainLoop m_timeouts;
};
