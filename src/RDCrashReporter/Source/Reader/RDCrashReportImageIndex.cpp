#include "RDCrashReporter/Source/Reader/RDCrashReportImageIndex.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>

RDCrashReportImageIndex::RDCrashReportImageIndex(std::span<const RDCrashReportBinaryImageInfo> images) {
    // The images that hold any address, by base address, and every address where one begins or ends.
    std::vector<std::size_t> byBase;
    std::vector<std::uint64_t> boundaries;
    for (std::size_t index = 0; index < images.size(); ++index) {
        const RDCrashReportBinaryImageInfo& image = images[index];
        if (image.imageSize() == 0) {
            continue;
        }
        byBase.push_back(index);
        boundaries.push_back(image.imageBaseAddress());
        // A range that reaches the top of the address space never ends.
        if (image.imageSize() <= std::numeric_limits<std::uint64_t>::max() - image.imageBaseAddress()) {
            boundaries.push_back(image.imageBaseAddress() + image.imageSize());
        }
    }
    std::sort(byBase.begin(), byBase.end(), [&](std::size_t left, std::size_t right) {
        return images[left].imageBaseAddress() < images[right].imageBaseAddress();
    });
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());

    // A sweep over the boundaries in address order. The images begun so far wait with the first in report order on
    // top; one that has ended is dropped once it comes to the top, as addresses only grow. The top then owns the
    // addresses up to the next boundary.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> begun;
    std::size_t nextToBegin = 0;
    for (std::size_t boundary = 0; boundary < boundaries.size(); ++boundary) {
        const std::uint64_t first = boundaries[boundary];
        for (; nextToBegin < byBase.size() && images[byBase[nextToBegin]].imageBaseAddress() == first; ++nextToBegin) {
            begun.push(byBase[nextToBegin]);
        }
        while (!begun.empty() && !images[begun.top()].containsAddress(first)) {
            begun.pop();
        }
        if (begun.empty()) {
            continue;
        }
        const std::uint64_t last = boundary + 1 < boundaries.size() ? boundaries[boundary + 1] - 1
                                                                    : std::numeric_limits<std::uint64_t>::max();
        if (!m_runs.empty() && m_runs.back().image == begun.top() && m_runs.back().last + 1 == first) {
            m_runs.back().last = last;
        } else {
            m_runs.push_back({first, last, begun.top()});
        }
    }
}

std::optional<std::size_t> RDCrashReportImageIndex::imageIndexForAddress(std::uint64_t address) const {
    const auto after = std::upper_bound(m_runs.begin(), m_runs.end(), address,
                                        [](std::uint64_t value, const Run& run) { return value < run.first; });
    if (after == m_runs.begin() || address > std::prev(after)->last) {
        return std::nullopt;
    }
    return std::prev(after)->image;
}
