#pragma once

#include "Models/ConversionOptions.h"
#include "Models/Uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A named snapshot of the six conversion settings. Its JSON form is a storage format: an object keyed by the
// field names below, enumerations as their texts and the id in upper case.
struct ConversionPreset {
    Uuid id;
    std::string name;
    OutputFormat outputFormat = OutputFormat::png;
    CompressionMode compressionMode = CompressionMode::targetKB;
    TargetKBPreset targetPreset = TargetKBPreset::kb500;
    int64_t customTargetKB = 500;
    double qualityFactor = 0.8;  // a fraction of 1
    DimensionScale dimensionScale = DimensionScale::original;

    // The four presets offered when none are saved. Their ids are drawn once per process.
    static const std::vector<ConversionPreset>& builtInDefaults();

    bool operator==(const ConversionPreset&) const = default;
};

// Nothing when the preset cannot be expressed in JSON (a quality that is not a finite number).
std::optional<nlohmann::json> presetToJson(const ConversionPreset& preset);
// Nothing when a key is missing or holds a value of the wrong type or text; `whyNot` then names it.
std::optional<ConversionPreset> presetFromJson(const nlohmann::json& object, std::string* whyNot = nullptr);

// The stored form of a list: one JSON array of presets, in list order. Nothing when a preset has no JSON form
// (a quality that is not a finite number, a name that is not UTF-8).
std::optional<std::string> encodePresets(const std::vector<ConversionPreset>& presets);
// Nothing unless the bytes are a JSON array whose every element decodes.
std::optional<std::vector<ConversionPreset>> decodePresets(std::string_view bytes, std::string* whyNot = nullptr);
