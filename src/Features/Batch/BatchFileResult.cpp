#include "Features/Batch/BatchFileResult.h"

#include "Models/QueueItem.h"
#include "Services/HumanReadableError.h"

#include <algorithm>

BatchFileResult BatchFileResult::settle(const std::filesystem::path& source, const ConversionResult& result)
{
    BatchFileResult settled;
    if (!result) {
        settled.m_errorText = humanReadableError(result.error());
        return settled;
    }
    settled.m_output = result.value();
    settled.m_sourceSize = fileSizeOrZero(source);
    settled.m_outputSize = fileSizeOrZero(result.value());
    return settled;
}

int64_t BatchFileResult::savedBytes() const
{
    // Both sizes are at least 0, so the difference cannot overflow.
    return std::max<int64_t>(0, m_sourceSize - m_outputSize);
}

bool BatchFileResult::recordOn(QueueItem& item) const
{
    if (item.status.hasEnded())
        return false;
    if (!m_output) {
        item.status = QueueItemStatus::failed(m_errorText);
        return true;
    }
    item.status = QueueItemStatus::completed(*m_output);
    item.convertedSizeBytes = m_outputSize;
    item.originalSizeBytes = m_sourceSize;
    return true;
}
