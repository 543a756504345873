#pragma once

#include "Platform/Image/UniformType.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

// The choices a user makes about a conversion and about the main window's page. Each option's raw value is
// the text the user sees and the text saved presets store, so a changed text makes stored presets unreadable.

enum class OperationTask { convertFormat, compressFile };
enum class OutputFormat { png, jpg, heic, tiff, bmp };
enum class CompressionMode { targetKB, quality };
enum class TargetKBPreset { under100, kb200, kb500, mb1, mb2, manual };
enum class DimensionScale { original, max1920, max1280, half };
enum class SidebarTab { presets, queue, formats };

template <typename Option>
struct OptionCases;

#define VEMBLARK_OPTION_CASES(Option, ...)                                                              \
    template <>                                                                                       \
    struct OptionCases<Option> {                                                                      \
        static constexpr auto table = std::to_array<std::pair<Option, std::string_view>>({__VA_ARGS__}); \
    };

VEMBLARK_OPTION_CASES(OperationTask,
    {OperationTask::convertFormat, "Convert Format"},
    {OperationTask::compressFile, "Compress / Shrink"})
VEMBLARK_OPTION_CASES(OutputFormat,
    {OutputFormat::png, "PNG"},
    {OutputFormat::jpg, "JPG"},
    {OutputFormat::heic, "HEIC"},
    {OutputFormat::tiff, "TIFF"},
    {OutputFormat::bmp, "BMP"})
VEMBLARK_OPTION_CASES(CompressionMode,
    {CompressionMode::targetKB, "Target Size (KB)"},
    {CompressionMode::quality, "Quality %"})
VEMBLARK_OPTION_CASES(TargetKBPreset,
    {TargetKBPreset::under100, "< 100 KB"},
    {TargetKBPreset::kb200, "200 KB"},
    {TargetKBPreset::kb500, "< 500 KB"},
    {TargetKBPreset::mb1, "1 MB"},
    {TargetKBPreset::mb2, "2 MB"},
    {TargetKBPreset::manual, "Manual"})
VEMBLARK_OPTION_CASES(DimensionScale,
    {DimensionScale::original, "Original"},
    {DimensionScale::max1920, "1920px"},
    {DimensionScale::max1280, "1280px"},
    {DimensionScale::half, "50%"})
VEMBLARK_OPTION_CASES(SidebarTab,
    {SidebarTab::presets, "Presets"},
    {SidebarTab::queue, "Queue"},
    {SidebarTab::formats, "Formats"})

#undef VEMBLARK_OPTION_CASES

// Every case of an option, in declaration order (the on-screen order of pickers and the sidebar).
template <typename Option>
constexpr std::array<Option, OptionCases<Option>::table.size()> allCases()
{
    std::array<Option, OptionCases<Option>::table.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i)
        cases[i] = OptionCases<Option>::table[i].first;
    return cases;
}

// The option's text: its label, its identity and its stored form.
template <typename Option>
constexpr std::string_view rawValue(Option option)
{
    for (const auto& [candidate, text] : OptionCases<Option>::table) {
        if (candidate == option)
            return text;
    }
    return {};
}

// The option whose text is exactly `text` (case-sensitive, untrimmed), or nothing.
template <typename Option>
constexpr std::optional<Option> optionFromRawValue(std::string_view text)
{
    for (const auto& [candidate, candidateText] : OptionCases<Option>::table) {
        if (candidateText == text)
            return candidate;
    }
    return std::nullopt;
}

// Lower-case file extension without a dot.
std::string_view fileExtension(OutputFormat format);
UniformType uniformType(OutputFormat format);
// Only JPG and HEIC take an encoder quality.
bool isLossy(OutputFormat format);
// Kilobytes of the preset (the megabyte presets count 1000 KB); nothing for `manual`.
std::optional<int64_t> kbValue(TargetKBPreset preset);
// The symbol drawn beside the tab's label in the sidebar.
std::string_view systemImage(SidebarTab tab);
