#pragma once

#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <string>

// Announces every screen view the client recorded, with the screen's name.
class ApplicationScreenViewPublisher {
public:
    static ApplicationScreenViewPublisher& shared();

    RoreDedMulticastCallback<std::string> onScreenView;
};
