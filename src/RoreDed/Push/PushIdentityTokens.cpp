/*
 * Resolves the identity token for a push request from a one-entry cache or from the application's
 * provider, racing the provider against a timeout. resolve() builds one finish function that both
 * racers share, and the finished flag in the Mint lets just the first of them through to the
 * completion. Mints run on m_mintQueue and time limits on m_timeouts; the work queued on both
 * refers to this object weakly.
 */
#include "RoreDed/Push/PushIdentityTokens.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedText.h"

#include <chrono>

struct PushIdentityTokens::Mint {
    bool finished = false; // guarded by the owner's lock
    Completion completion;
};

PushIdentityTokens::PushIdentityTokens(std::shared_ptr<RoreDedConfig> config, std::function<bool()> isAllowedProvider,
                                       double mintTimeoutSeconds)
    : m_config(std::move(config))
    , m_isAllowedProvider(std::move(isAllowedProvider))
    , m_mintTimeoutSeconds(mintTimeoutSeconds)
{
}

void PushIdentityTokens::resolve(const std::string& distinctId, const std::string& appId, Completion completion)
{
    RoreDedConfig::PushIdentityProvider provider = m_config->pushIdentityProvider;
    if (!provider) {
        roreDedLog("[RoreDed] No identity token attached to push request (no pushIdentityProvider).");
        completion(std::nullopt);
        return;
    }
    std::optional<std::string> cached;
    {
        std::lock_guard guard(m_lock);
        // The token is reused only for the same person and application id; with a single entry, a
        // token cached for another pair replaces it.
        if (m_cached && m_cached->distinctId == distinctId && m_cached->appId == appId)
            cached = m_cached->token;
    }
    if (cached) {
        roreDedLog("[RoreDed] Attaching cached identity token to push request.");
        completion(std::move(cached));
        return;
    }

    auto mint = std::make_shared<Mint>();
    mint->completion = std::move(completion);
    std::weak_ptr<PushIdentityTokens> weak = weak_from_this();
    auto finish = [weak, mint](std::optional<std::string> token, const std::string& message) {
        {
            // Not held past the decision: the completion may let the last owner go.
            std::shared_ptr<PushIdentityTokens> self = weak.lock();
            if (!self)
                return;
            std::lock_guard guard(self->m_lock);
            if (std::exchange(mint->finished, true))
                return;
        }
        roreDedLog(message);
        // Just the caller that set the flag gets here. The completion runs with m_lock released,
        // so it may call resolve() or forget() itself.
        Completion completion = std::move(mint->completion);
        completion(std::move(token));
    };

    double timeout = m_mintTimeoutSeconds;
    // The limit starts before the mint is queued, so time spent waiting behind an earlier mint
    // counts towards it.
    m_timeouts.postAfter(std::chrono::duration_cast<RoreDedDuration>(std::chrono::duration<double>(timeout)),
                         [finish, timeout] {
                             finish(std::nullopt, "pushIdentityProvider did not complete within "
                                                      + shortestDecimalText(timeout)
                                                      + "s; sending without identity token.");
                         });
    m_mintQueue.async([weak, provider, distinctId, appId, finish] {
        provider(distinctId, appId, [weak, distinctId, appId, finish](std::optional<std::string> token) {
            std::shared_ptr<PushIdentityTokens> self = weak.lock();
            if (!self)
                return;
            // The check decides only whether the token is cached; finish passes it on either way.
            // It runs before m_lock is taken.
            if (token && self->m_isAllowedProvider()) {
                std::lock_guard guard(self->m_lock);
                self->m_cached = CachedIdentityToken{*token, distinctId, appId};
            }
            // Let go before finish runs, so this callback does not keep the object alive through
            // the completion.
            self.reset();
            finish(token, token ? "Attaching freshly minted identity token to push request."
                                : "No identity token attached to push request (provider completed nil).");
        });
    });
}

void PushIdentityTokens::forget()
{
    std::lock_guard guard(m_lock);
    m_cached.reset();
}
