/*
 * Maps the option enums to file extensions, uniform types, sizes in kilobytes and symbol names.
 * The switches have no default label, so a compiler that warns about unhandled enumerators can
 * point out a newly added case.
 */
#include "Models/ConversionOptions.h"

std::string_view fileExtension(OutputFormat format)
{
    switch (format) {
    case OutputFormat::png: return "png";
    case OutputFormat::jpg: return "jpg";
    case OutputFormat::heic: return "heic";
    case OutputFormat::tiff: return "tiff";
    case OutputFormat::bmp: return "bmp";
    }
    return {};
}

UniformType uniformType(OutputFormat format)
{
    switch (format) {
    case OutputFormat::png: return UniformType::png;
    case OutputFormat::jpg: return UniformType::jpeg;
    case OutputFormat::heic: return UniformType::heic;
    case OutputFormat::tiff: return UniformType::tiff;
    case OutputFormat::bmp: return UniformType::bmp;
    }
    // A value outside the enumerators yields PNG here, not an empty result as in fileExtension.
    return UniformType::png;
}

bool isLossy(OutputFormat format)
{
    return format == OutputFormat::jpg || format == OutputFormat::heic;
}

// The manual case has no size of its own, so the caller must supply one, as
// ConversionSettingsStore::activeTargetKB does.
std::optional<int64_t> kbValue(TargetKBPreset preset)
{
    switch (preset) {
    case TargetKBPreset::under100: return 100;
    case TargetKBPreset::kb200: return 200;
    case TargetKBPreset::kb500: return 500;
    case TargetKBPreset::mb1: return 1000;
    case TargetKBPreset::mb2: return 2000;
    case TargetKBPreset::manual: return std::nullopt;
    }
    return std::nullopt;
}

std::string_view systemImage(SidebarTab tab)
{
    switch (tab) {
    case SidebarTab::presets: return "slider.horizontal.3";
    case SidebarTab::queue: return "list.bullet.rectangle";
    case SidebarTab::formats: return "photo.on.rectangle";
    }
    return {};
}
