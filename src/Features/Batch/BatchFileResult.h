#pragma once

#include "Engines/ImageEngine/ImageConverter.h"
#include "Features/Batch/BatchServices.h"
#include "Models/QueueItem.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// One file's conversion as a batch records it: either the written output with the sizes of source and output and
// what the size target did to it, or the readable text of the error. Settled on the run's background thread, since
// telling whether the target drew the picture smaller reads both files' headers; recorded on the main thread.
class BatchFileResult {
public:
    // Reads both file sizes (0 when unreadable) for a written file, or takes the error's readable text. `settings`
    // are those the file was converted with: with a size target, the pixel sizes of source and output are read to
    // find out whether the output was drawn smaller than the chosen dimensions.
    static BatchFileResult settle(const std::filesystem::path& source, const ConversionResult& result,
                                  const BatchConversionSettings& settings);

    const std::filesystem::path& source() const { return m_source; }
    bool written() const { return m_output.has_value(); }
    // The written file; only for a written result.
    const std::filesystem::path& output() const { return *m_output; }
    // The readable text of the error; only for a failure.
    const std::string& errorText() const { return m_errorText; }
    // What the conversion saved: never negative, a file that grew saved nothing; 0 for a failure.
    int64_t savedBytes() const;

    // Records the result on `item`: completed with its output, both sizes, the target it aimed at and a reduced
    // pixel size, or failed with the readable text. Completed and failed are final, so an item that has already
    // ended keeps its outcome and false is returned.
    bool recordOn(QueueItem& item) const;

private:
    BatchFileResult() = default;

    std::filesystem::path m_source;
    std::optional<std::filesystem::path> m_output;
    int64_t m_sourceSize = 0;
    int64_t m_outputSize = 0;
    std::optional<int64_t> m_targetKB;
    std::optional<PixelSize> m_reducedPixelSize;
    std::string m_errorText;
};

// The output's pixel size when it is smaller than the dimensions `scale` gives the source, as a size target's
// smaller redraws make it; nothing when it is not, or either image cannot be read. A pixel of difference is
// rounding, not a redraw.
std::optional<PixelSize> reducedPixelSize(const std::filesystem::path& source, const std::filesystem::path& output,
                                          DimensionScale scale);
