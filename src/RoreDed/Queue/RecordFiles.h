#pragma once

#include "Platform/Files/PrivateFolders.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedExpected.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

// The file operations under the record queues: plain POSIX calls, failures as error codes for the queue to
// judge, and no syncing (a record must survive the process, not a power cut). Records are the owner's alone
// (mode 0600 in folders of mode 0700), and no link is ever followed to or from them. A record is named by the
// queue folder's open descriptor and its name (AT_FDCWD and a path for the files of older layouts).

// The largest record the client writes or reads: one event, log record or snapshot, whose flags and properties
// stay well inside it. A larger file in a queue was not written by the client.
inline constexpr size_t maximumRecordBytes = 8 * 1024 * 1024;

// The queue's folder `name` inside the storage's folder, made when missing, or taken when it is a real folder of
// this user's (closed to other users); held open. Null when the storage's folder was refused (the storage said so)
// or, with a diagnostic, when the queue's own folder is refused.
std::shared_ptr<const platformfiles::PrivateFolder> openRecordFolder(
    const std::shared_ptr<const platformfiles::PrivateFolder>& storageFolder, const std::string& name);
// The same for a queue folder given by its path, whose parent is taken as it is.
std::shared_ptr<const platformfiles::PrivateFolder> openRecordFolder(const std::filesystem::path& folder);

// Writes the bytes as a new file. An entry of that name already there is never replaced (file_exists): processes
// sharing a queue folder name their own records, and a name made twice must not cost the first one. A failed write
// leaves no partial file behind. A record larger than `maximumRecordBytes` is not written (file_too_large).
std::error_code writeRecordFile(int folder, const std::filesystem::path& name, const RoreDedData& data);
// The bytes of a regular file of at most `limit` bytes; a link, a folder or any other kind of entry is an error, a
// larger file is refused unread (file_too_large), and nothing blocks.
RoreDedExpected<RoreDedData, std::error_code> readRecordFile(int folder, const std::filesystem::path& name,
                                                             size_t limit = maximumRecordBytes);
// Moves the file `name` from one folder to the other, under the same name, in one step, never replacing a file
// there: at every moment the record is in exactly one of the two folders, whenever the process dies.
std::error_code moveRecordFile(int fromFolder, const std::string& name, int toFolder);
// Deletes the record (a folder in its place with everything in it, a link without following it); failures are
// diagnosed with the record's path.
void deleteRecordFile(const platformfiles::PrivateFolder& folder, const std::string& name);

// The names in the folder (hidden ones included), oldest first by creation time; ties, and entries whose
// creation time the file system does not record, in name order, the latter after all others.
RoreDedExpected<std::vector<std::string>, std::error_code> contentsSortedByCreation(int folder);

// "file://" and the absolute path, as diagnostics name a file.
std::string fileURLText(const std::filesystem::path& path);
