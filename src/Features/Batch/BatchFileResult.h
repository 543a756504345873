#pragma once

#include "Engines/ImageEngine/ImageConverter.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct QueueItem;

// One file's conversion as a batch records it, settled on the main thread: either the written output with the
// sizes of source and output, or the readable text of the error.
class BatchFileResult {
public:
    // Reads both file sizes (0 when unreadable) for a written file, or takes the error's readable text.
    static BatchFileResult settle(const std::filesystem::path& source, const ConversionResult& result);

    bool written() const { return m_output.has_value(); }
    // The written file; only for a written result.
    const std::filesystem::path& output() const { return *m_output; }
    // What the conversion saved: never negative, a file that grew saved nothing; 0 for a failure.
    int64_t savedBytes() const;

    // Records the result on `item`: completed with its output and both sizes, or failed with the readable text.
    // Completed and failed are final, so an item that has already ended keeps its outcome and false is returned.
    bool recordOn(QueueItem& item) const;

private:
    BatchFileResult() = default;

    std::optional<std::filesystem::path> m_output;
    int64_t m_sourceSize = 0;
    int64_t m_outputSize = 0;
    std::string m_errorText;
};
