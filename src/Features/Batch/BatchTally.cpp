/*
 * Adds up a run's outcomes one file at a time and passes the totals to callbacks at its end.
 */
#include "Features/Batch/BatchTally.h"

#include "Features/Batch/BatchFileResult.h"

void BatchTally::countOutcome(const BatchFileResult& file)
{
    if (!file.written()) {
        // The old count is compared, so only the first failure finds 0 and stores its file and
        // text.
        if (m_failedFiles++ == 0) {
            m_firstFailedFile = file.source();
            m_firstFailure = file.errorText();
        }
        return;
    }
    ++m_convertedFiles;
    m_lastOutput = file.output();
}

void BatchTally::addSaving(const BatchFileResult& file)
{
    m_savedBytes += file.savedBytes();
}

void BatchTally::notifyEnd(std::size_t filesInRun, const BatchServices::Notifier& notify) const
{
    // Three files with one converted notify with 1; an empty callback is skipped.
    if (filesInRun > 1 && m_convertedFiles > 0 && notify)
        notify(m_convertedFiles, m_savedBytes);
}

void BatchTally::reportFailures(const BatchServices::FailureReporter& report) const
{
    if (m_failedFiles > 0 && report)
        report(m_failedFiles, m_firstFailedFile, m_firstFailure);
}
