/*
 * Brings records left in older storage locations into the queue's folder, where each record is a
 * file of its own. An old folder already holds such files, so its entries are renamed across; an
 * old single-file queue is parsed as a JSON array and split into files named by event time. Both
 * paths end by deleting the old location, also when it could not be read or parsed. Failures are
 * logged and not reported to the caller.
 */
#include "RoreDed/Queue/QueueMigration.h"

#include "RoreDed/Queue/RecordFiles.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/JSONWriter.h"
#include "RoreDed/Utils/RoreDedDates.h"
#include "RoreDed/Utils/RoreDedFiles.h"
#include "RoreDed/Utils/RoreDedText.h"

#include <algorithm>
#include <fcntl.h>

namespace {

std::string secondsName(RoreDedDate date)
{
    // Whole seconds and the fraction apart, so a millisecond time reads as it was written (….678, not ….6780002).
    auto since1970 = date.time_since_epoch();
    // Floor keeps the fraction from 0 up to 1 also before 1970: -0.25 s splits into -1 and 0.75,
    // which add up to -0.25 again.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since1970);
    double fraction = std::chrono::duration<double>(since1970 - seconds).count();
    return shortestDecimalText(static_cast<double>(seconds.count()) + fraction);
}

// The name, or the name with the first free "-<n>" after it.
std::filesystem::path freePath(const std::filesystem::path& folder, const std::string& name)
{
    std::filesystem::path path = folder / name;
    std::error_code error;
    // The suffix goes on the original name: with "5" and "5-1" taken, the result is "5-2".
    // symlink_status does not follow links, so a dangling link counts as taken; a path whose
    // status cannot be read counts as free, which ends the loop.
    for (int suffix = 1; std::filesystem::exists(std::filesystem::symlink_status(path, error)); ++suffix)
        path = folder / (name + "-" + std::to_string(suffix));
    return path;
}

} // namespace

void migrateOldQueueFolder(const std::filesystem::path& queue, const std::filesystem::path& oldQueueFolder)
{
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    // Paths are collected before anything moves, because renaming entries out of a folder while
    // iterating over it may change what the iterator sees.
    for (std::filesystem::directory_iterator entry(oldQueueFolder, error), end; !error && entry != end;
         entry.increment(error))
        entries.push_back(entry->path());
    if (error) {
        roreDedLog("Failed to read queue folder " + error.message());
    } else {
        std::sort(entries.begin(), entries.end());
        for (const std::filesystem::path& entry : entries) {
            // Each call sets the error anew, so one failed entry does not stop those after it.
            std::filesystem::rename(entry, queue / entry.filename(), error);
            if (error)
                roreDedLog("Failed to migrate file " + entry.filename().string() + ": " + error.message());
        }
    }
    deleteSafely(oldQueueFolder);
}

void migrateOldQueue(const std::filesystem::path& queue, const std::filesystem::path& oldQueue,
                     const roreded::Clock& clock)
{
    RoreDedExpected<RoreDedData, std::error_code> contents = readRecordFile(AT_FDCWD, oldQueue);
    std::optional<RoreDedValue> document;
    if (contents)
        document = parseJSONValue(std::string_view(reinterpret_cast<const char*>(contents.value().data()),
                                                   contents.value().size()));
    if (!document) {
        roreDedLog("Failed to migrate queue " + (contents ? std::string("the file holds no JSON")
                                                          : contents.error().message()));
        deleteSafely(oldQueue);
        return;
    }
    const RoreDedArray* events = document->getIf<RoreDedArray>();
    if (!events) {
        roreDedLog("Failed to migrate queue: invalid data format");
        deleteSafely(oldQueue);
        return;
    }
    for (const RoreDedValue& element : *events) {
        const RoreDedProperties* event = element.getIf<RoreDedProperties>();
        if (!event)
            continue;
        RoreDedDate now = clock.now();
        auto timestamp = event->find("timestamp");
        const std::string* text = timestamp != event->end() ? timestamp->second.getIf<std::string>() : nullptr;
        // A missing, non-string or unparsable timestamp falls back to the current time.
        RoreDedDate time = apiDateFormatter.date(text ? *text : apiDateFormatter.string(now)).value_or(now);
        std::string json = writeJSON(element).value();
        // The free name is looked up after the earlier events are written, so a second event at
        // time 5 finds "5" taken and becomes "5-1".
        if (std::error_code error = writeRecordFile(AT_FDCWD, freePath(queue, secondsName(time)),
                                                    RoreDedData(json.begin(), json.end()))) {
            roreDedLog("Failed to migrate queue " + error.message());
            break;
        }
    }
    deleteSafely(oldQueue);
}
