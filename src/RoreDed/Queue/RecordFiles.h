#pragma once

#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedExpected.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// The file operations under the record queues: plain POSIX calls, failures as error codes for the queue to
// judge, and no syncing (a record must survive the process, not a power cut). Records are the owner's alone
// (mode 0600 in folders of mode 0700), and no link is ever followed to or from them.

// Makes the queue's folder, or takes it when it is a real folder of this user's that no one else may write to,
// closing it to other users. False, with a diagnostic, when it is refused. (The storage guards the folder above.)
bool prepareRecordFolder(const std::filesystem::path& folder);

// Writes the bytes as the whole file, created or replaced. A failed write leaves no partial file behind.
std::error_code writeRecordFile(const std::filesystem::path& path, const RoreDedData& data);
// The bytes of a regular file; a link, a folder or any other kind of entry is an error, and nothing blocks.
RoreDedExpected<RoreDedData, std::error_code> readRecordFile(const std::filesystem::path& path);
// Moves the file to the new path in one step, never replacing a file there: at every moment the record is at
// exactly one of the two paths, whenever the process dies.
std::error_code moveRecordFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The names in the folder (hidden ones included), oldest first by creation time; ties, and entries whose
// creation time the file system does not record, in name order, the latter after all others.
RoreDedExpected<std::vector<std::string>, std::error_code> contentsSortedByCreation(const std::filesystem::path& folder);

// "file://" and the absolute path, as diagnostics name a file.
std::string fileURLText(const std::filesystem::path& path);
