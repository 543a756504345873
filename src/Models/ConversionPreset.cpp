/*
 * Converts presets to and from JSON and supplies the built-in list. Decoding goes through small
 * readers that each fetch one key, check its type and fill an output argument, or return false
 * with a reason. Lists are all or nothing in both directions: one preset that cannot be converted
 * fails the whole call. Options travel as the texts in ConversionOptions.h, so both directions
 * depend on the same tables.
 */
#include "Models/ConversionPreset.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {

using nlohmann::json;

// Returns false in every case, so a reader can record its reason and fail in one statement. A null
// whyNot means the caller does not want the reason.
bool fail(std::string* whyNot, std::string reason)
{
    if (whyNot)
        *whyNot = std::move(reason);
    return false;
}

// The result points into object, so it must not be used after object is changed or destroyed.
const json* requiredMember(const json& object, const char* key, std::string* whyNot)
{
    const auto found = object.find(key);
    if (found == object.end()) {
        fail(whyNot, std::string("missing key \"") + key + "\"");
        return nullptr;
    }
    return &*found;
}

bool readText(const json& object, const char* key, std::string& text, std::string* whyNot)
{
    const json* value = requiredMember(object, key, whyNot);
    if (!value)
        return false;
    if (!value->is_string())
        return fail(whyNot, std::string("\"") + key + "\" is not a string");
    text = value->get<std::string>();
    return true;
}

// The text must match exactly: "PNG" is accepted and "png" is not. On failure option keeps its
// previous value.
template <typename Option>
bool readOption(const json& object, const char* key, Option& option, std::string* whyNot)
{
    std::string text;
    if (!readText(object, key, text, whyNot))
        return false;
    const std::optional<Option> parsed = optionFromRawValue<Option>(text);
    if (!parsed)
        return fail(whyNot, std::string("\"") + key + "\" holds the unknown text \"" + text + "\"");
    option = *parsed;
    return true;
}

// A whole number in the signed 64-bit range; 500.0 counts, 500.5 does not.
bool readWholeNumber(const json& object, const char* key, int64_t& number, std::string* whyNot)
{
    const json* value = requiredMember(object, key, whyNot);
    if (!value)
        return false;
    // The library's is_number_integer() is also true for unsigned values, so these are excluded
    // here and get their range check below. The parser stores non-negative integers as unsigned:
    // -5 takes this branch, 500 the next one.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        number = value->get<int64_t>();
        return true;
    }
    if (value->is_number_unsigned()) {
        const uint64_t unsignedNumber = value->get<uint64_t>();
        if (unsignedNumber > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return fail(whyNot, std::string("\"") + key + "\" is out of range");
        number = static_cast<int64_t>(unsignedNumber);
        return true;
    }
    if (value->is_number_float()) {
        const double real = value->get<double>();
        constexpr double limit = 9223372036854775808.0;  // 2^63
        // The upper bound is exclusive because 2^63 does not fit in int64_t, while -2^63 does. NaN
        // fails the first comparison and the infinities fail the range test, so the cast is
        // reached only with a value it can represent.
        if (std::trunc(real) == real && real >= -limit && real < limit) {
            number = static_cast<int64_t>(real);
            return true;
        }
    }
    return fail(whyNot, std::string("\"") + key + "\" is not a whole number");
}

bool readReal(const json& object, const char* key, double& number, std::string* whyNot)
{
    const json* value = requiredMember(object, key, whyNot);
    if (!value)
        return false;
    // Integers pass as well, so a stored 1 is read as 1.0.
    if (!value->is_number())
        return fail(whyNot, std::string("\"") + key + "\" is not a number");
    number = value->get<double>();
    return true;
}

// The custom size given below repeats the target's own, 100 for under100 and 500 for kb500, so
// switching such a preset to manual starts from the same number.
ConversionPreset makePreset(std::string name, OutputFormat format, CompressionMode mode, TargetKBPreset target,
                            int64_t customTargetKB, double quality)
{
    return ConversionPreset{Uuid::random(), std::move(name), format, mode, target, customTargetKB, quality,
                            DimensionScale::original};
}

} // namespace

const std::vector<ConversionPreset>& ConversionPreset::builtInDefaults()
{
    static const std::vector<ConversionPreset> presets{
        makePreset("Web PNG (<500KB)", OutputFormat::png, CompressionMode::targetKB, TargetKBPreset::kb500, 500, 0.8),
        makePreset("High Quality JPG (85%)", OutputFormat::jpg, CompressionMode::quality, TargetKBPreset::kb500, 500, 0.85),
        makePreset("Small Web Image (<100KB)", OutputFormat::png, CompressionMode::targetKB, TargetKBPreset::under100, 100, 0.8),
        makePreset("HEIC Compressed", OutputFormat::heic, CompressionMode::targetKB, TargetKBPreset::kb500, 500, 0.8),
    };
    return presets;
}

std::optional<json> presetToJson(const ConversionPreset& preset)
{
    // The library writes NaN and infinity as null, which readReal rejects, so a single such value
    // would make the whole stored list undecodable.
    if (!std::isfinite(preset.qualityFactor))
        return std::nullopt;
    return json{
        {"id", preset.id.toString()},
        {"name", preset.name},
        {"outputFormat", rawValue(preset.outputFormat)},
        {"compressionMode", rawValue(preset.compressionMode)},
        {"targetPreset", rawValue(preset.targetPreset)},
        {"customTargetKB", preset.customTargetKB},
        {"qualityFactor", preset.qualityFactor},
        {"dimensionScale", rawValue(preset.dimensionScale)},
    };
}

std::optional<ConversionPreset> presetFromJson(const json& object, std::string* whyNot)
{
    if (!object.is_object()) {
        fail(whyNot, "a preset is not a JSON object");
        return std::nullopt;
    }
    ConversionPreset preset;
    std::string idText;
    if (!readText(object, "id", idText, whyNot))
        return std::nullopt;
    const std::optional<Uuid> id = Uuid::fromString(idText);
    if (!id) {
        fail(whyNot, "\"id\" is not a UUID");
        return std::nullopt;
    }
    preset.id = *id;
    // The chain stops at the first failure, so whyNot names the first bad key in this order and no
    // later reader overwrites it. Keys that are not read here are ignored.
    const bool complete = readText(object, "name", preset.name, whyNot)
        && readOption(object, "outputFormat", preset.outputFormat, whyNot)
        && readOption(object, "compressionMode", preset.compressionMode, whyNot)
        && readOption(object, "targetPreset", preset.targetPreset, whyNot)
        && readWholeNumber(object, "customTargetKB", preset.customTargetKB, whyNot)
        && readReal(object, "qualityFactor", preset.qualityFactor, whyNot)
        && readOption(object, "dimensionScale", preset.dimensionScale, whyNot);
    if (!complete)
        return std::nullopt;
    return preset;
}

std::optional<std::string> encodePresets(const std::vector<ConversionPreset>& presets)
{
    json array = json::array();
    for (const ConversionPreset& preset : presets) {
        std::optional<json> object = presetToJson(preset);
        if (!object)
            return std::nullopt;
        array.push_back(std::move(*object));
    }
    try {
        return array.dump();
    } catch (const json::type_error&) {
        // A name that is not valid UTF-8 has no JSON form.
        return std::nullopt;
    }
}

std::optional<std::vector<ConversionPreset>> decodePresets(std::string_view bytes, std::string* whyNot)
{
    // With exceptions turned off, malformed input comes back as a discarded value, which has to be
    // tested before any other use.
    const json array = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (array.is_discarded()) {
        fail(whyNot, "not JSON");
        return std::nullopt;
    }
    if (!array.is_array()) {
        fail(whyNot, "not a JSON array");
        return std::nullopt;
    }
    // An empty array decodes to an empty list, which is a success and differs from nothing.
    std::vector<ConversionPreset> presets;
    presets.reserve(array.size());
    for (const json& element : array) {
        std::optional<ConversionPreset> preset = presetFromJson(element, whyNot);
        if (!preset)
            return std::nullopt;
        presets.push_back(std::move(*preset));
    }
    return presets;
}
