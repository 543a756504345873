#pragma once

#include "Engines/ImageEngine/ImageCodecs.h"

#include <functional>
#include <optional>

// The probes of `encodeAt`, each encoder setting encoded once: a probe whose quality comes to the setting of an
// earlier one is answered with that probe's outcome (and bytes), which encoding it would give again. Qualities
// without a setting are always encoded. Only the latest fitting encoding is kept, the one a later probe of the
// search can come back to (settings follow quality, and the search only rises above a fitting probe); should
// another be asked for, it is encoded again. Safe to call from several threads at once.
ImageCodecs::QualityEncoder oncePerEncoderSetting(ImageCodecs::QualityEncoder encodeAt,
                                                  std::function<std::optional<int>(float quality)> settingOf);
