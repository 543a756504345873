#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

// An application's last word on every event's properties, applied when the event is built.
class RoreDedPropertiesSanitizer {
public:
    virtual ~RoreDedPropertiesSanitizer() = default;
    virtual RoreDedProperties sanitize(RoreDedProperties properties) = 0;
};
