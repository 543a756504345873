#pragma once

#include "RDCrashReporter/Source/Reader/RDCrashReportValues.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Which image of a report holds an address, in logarithmic time: a report may list as many images as it has frames,
// and every frame is looked up. The images' ranges are cut into disjoint runs of addresses, each owned by the first
// image in report order that covers it, so overlapping images resolve as a walk through the list would.
class RDCrashReportImageIndex {
public:
    RDCrashReportImageIndex() = default;
    explicit RDCrashReportImageIndex(std::span<const RDCrashReportBinaryImageInfo> images);

    // The position in the list of the first image whose range [base, base + size) holds the address.
    std::optional<std::size_t> imageIndexForAddress(std::uint64_t address) const;

private:
    // Addresses first to last, both included, so that a range reaching the top of the address space needs no end
    // beyond it.
    struct Run {
        std::uint64_t first;
        std::uint64_t last;
        std::size_t image;
    };
    std::vector<Run> m_runs;
};
