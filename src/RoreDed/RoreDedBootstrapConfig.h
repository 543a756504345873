#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <optional>
#include <string>

// The identity and feature flags a client starts with before anything is stored or loaded.
struct RoreDedBootstrapConfig {
    std::optional<std::string> distinctId;
    bool isIdentifiedId = false;
    std::optional<RoreDedProperties> featureFlags;
    std::optional<RoreDedProperties> featureFlagPayloads;

    // Starts as the given anonymous id, not identified, without flags.
    static RoreDedBootstrapConfig withAnonymousId(std::string anonymousId)
    {
        return RoreDedBootstrapConfig{std::move(anonymousId), false, std::nullopt, std::nullopt};
    }
};
