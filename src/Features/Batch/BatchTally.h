#pragma once

#include "Features/Batch/BatchServices.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class BatchFileResult;

// What one run has achieved: the files it wrote, the bytes it saved, its last output and the files that failed. Written only in the run's
// main-queue steps and read by its background thread after the last of them has returned.
class BatchTally {
public:
    // A written file counts as converted and becomes the last output; a failure counts as failed, and the first
    // one's file and readable text are kept.
    void countOutcome(const BatchFileResult& file);
    // Adds the file's saving (never negative) to the saved total.
    void addSaving(const BatchFileResult& file);

    int64_t convertedFiles() const { return m_convertedFiles; }
    int64_t savedBytes() const { return m_savedBytes; }
    const std::optional<std::filesystem::path>& lastOutput() const { return m_lastOutput; }

    // The end of a run of `filesInRun` files. The notification tells of files processed successfully, so it
    // counts the converted files only, and is posted only after a run of more than one file that converted any.
    void notifyEnd(std::size_t filesInRun, const BatchServices::Notifier& notify) const;
    // Tells of the failed files, when there were any, however many files the run had: the queue items are their
    // only other trace, and the queue may not be in view.
    void reportFailures(const BatchServices::FailureReporter& report) const;

private:
    int64_t m_convertedFiles = 0;
    int64_t m_savedBytes = 0;
    std::optional<std::filesystem::path> m_lastOutput;
    int64_t m_failedFiles = 0;
    std::filesystem::path m_firstFailedFile;
    std::string m_firstFailure;
};
