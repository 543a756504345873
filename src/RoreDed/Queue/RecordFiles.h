#pragma once

#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedExpected.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// The file operations under the record queues: plain POSIX calls, failures as error codes for the queue to
// judge, and no syncing (a record must survive the process, not a power cut).

// Writes the bytes as the whole file, created or replaced. A failed write leaves no partial file behind.
std::error_code writeRecordFile(const std::filesystem::path& path, const RoreDedData& data);
RoreDedExpected<RoreDedData, std::error_code> readRecordFile(const std::filesystem::path& path);
// Moves the file to the new path in one step, never replacing a file there: at every moment the record is at
// exactly one of the two paths, whenever the process dies.
std::error_code moveRecordFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The names in the folder (hidden ones included), oldest first by creation time; ties, and entries whose
// creation time the file system does not record, in name order, the latter after all others.
RoreDedExpected<std::vector<std::string>, std::error_code> contentsSortedByCreation(const std::filesystem::path& folder);

// "file://" and the absolute path, as diagnostics name a file.
std::string fileURLText(const std::filesystem::path& path);
