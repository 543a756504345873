#pragma once

#include "Features/Batch/BatchServices.h"
#include "Features/Batch/BatchWorkers.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/ManualMainQueue.h"
#include "Platform/UserDefaults/UserDefaults.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Writes `count` bytes to a new file at `path`.
void writeBytes(const std::filesystem::path& path, std::size_t count);

struct ConversionCall {
    std::filesystem::path source;
    BatchConversionSettings settings;
};

// A converter that "writes" an output of a chosen size beside each source (the source with the extension ".out"),
// or fails for chosen files, and records every call. Set it up before a run; calls may come from any thread.
class FakeConverter {
public:
    std::map<std::filesystem::path, std::size_t> outputSizes;
    std::size_t defaultOutputSize = 10;
    std::map<std::filesystem::path, platformfiles::Error> failures;
    // Optional: runs on the batch's thread as each conversion begins.
    std::function<void(const std::filesystem::path& source)> onConvert;

    static std::filesystem::path outputFor(const std::filesystem::path& source);

    ConversionResult convert(const std::filesystem::path& source, const BatchConversionSettings& settings);
    std::vector<ConversionCall> calls() const;
    std::vector<std::filesystem::path> sources() const;

private:
    mutable std::mutex m_mutex;
    std::vector<ConversionCall> m_calls;
};

struct Notification {
    int64_t fileCount;
    int64_t savedBytes;
    bool operator==(const Notification&) const = default;
};

struct FailureReport {
    int64_t failedFiles;
    // The first failed file's name.
    std::string firstFailedFile;
    std::string firstFailure;
    bool operator==(const FailureReport&) const = default;
};

// Records end-of-batch notifications and failure reports from any thread.
class NotificationLog {
public:
    void add(int64_t fileCount, int64_t savedBytes);
    void addFailure(int64_t failedFiles, const std::filesystem::path& firstFailedFile, const std::string& firstFailure);
    std::vector<Notification> notifications() const;
    std::vector<FailureReport> failures() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Notification> m_notifications;
    std::vector<FailureReport> m_failures;
};

// Batch services over the fakes, running on `workers`.
BatchServices fakeBatchServices(FakeConverter& converter, NotificationLog& log, BatchWorkers& workers);

// Runs the main queue's work until no run of `workers` is going, then what they posted last; false when runs were
// still going after `limit`.
bool pumpUntilIdle(ManualMainQueue& queue, const BatchWorkers& workers,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// A store in a temporary folder, a hand-pumped main queue, the fake converter and notification log, and workers of
// the test's own. Every run is pumped to its end before any of these goes.
class BatchTest : public testing::Test {
protected:
    BatchTest();
    ~BatchTest() override;

    // A source file of `bytes` bytes in the test's folder.
    std::filesystem::path makeFile(const std::string& name, std::size_t bytes);
    // The newest queue item of `source`; fails the test when there is none.
    const QueueItem& itemFor(const std::filesystem::path& source) const;
    std::vector<Notification> notifications() const { return m_log.notifications(); }
    std::vector<FailureReport> failureReports() const { return m_log.failures(); }
    // The fakes, running on the test's workers.
    BatchServices fakeServices() { return fakeBatchServices(m_converter, m_log, m_workers); }

    TemporaryDirectory m_folder;
    UserDefaults m_defaults;
    ConversionSettingsStore m_store;
    ManualMainQueue m_mainQueue;
    FakeConverter m_converter;
    NotificationLog m_log;
    BatchWorkers m_workers;
};
