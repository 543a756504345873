#pragma once

#include "RoreDed/Integrations/RoreDedGuardedIntegration.h"

#include <memory>

// Routes screens detected without the application's help into the client's screen(): while installed it is
// the screen-view publisher's auto-capture handler.
class RoreDedScreenViewIntegration final : public RoreDedGuardedIntegration,
                                           public std::enable_shared_from_this<RoreDedScreenViewIntegration> {
public:
    RoreDedScreenViewIntegration();

    std::string typeName() const override { return "RoreDedScreenViewIntegration"; }
    bool requiresSwizzling() const override { return true; }
    void start() override;
    void stop() override;
};
