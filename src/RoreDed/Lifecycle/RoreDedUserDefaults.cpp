/*
 * Keeps string preferences in one JSON file inside a folder opened once by the constructor.
 * Nothing is cached: each lookup reads and parses the file again, and each store reads it, changes
 * the object and writes it back whole. Failures are logged or passed over, and callers see them
 * only as absent values.
 */
#include "RoreDed/Lifecycle/RoreDedUserDefaults.h"

#include "Platform/Files/PrivateFolders.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/StorageFiles.h"
#include "RoreDed/Storage/StorageLocation.h"
#include "RoreDed/Utils/JSONUtils.h"

namespace {

RoreDedProperties readObject(const std::shared_ptr<const platformfiles::PrivateFolder>& folder)
{
    if (!folder)
        return {};
    FileContents contents = readWholeFile(folder->descriptor(), RoreDedUserDefaults::fileName);
    if (!contents.bytes) {
        // A missing file is normal before the first store, so only other failures are logged.
        if (!contents.missing)
            roreDedLog("Could not read the application's defaults: " + contents.error);
        return {};
    }
    return fromJSONData(*contents.bytes).value_or(RoreDedProperties{});
}

} // namespace

RoreDedUserDefaults::RoreDedUserDefaults(std::optional<std::filesystem::path> folder)
    : m_file((folder ? *folder : findStorageRoot(std::nullopt).path) / fileName)
{
    const std::filesystem::path parent = m_file.parent_path();
    // The first argument is the folder above the one to open: for a given `/a/b` that is `/a`,
    // with the file at `/a/b/roreded.userDefaults`.
    platformfiles::Result<std::shared_ptr<const platformfiles::PrivateFolder>> opened
        = platformfiles::PrivateFolder::open(folder ? parent.parent_path() : userDataHome(), parent);
    if (!opened) {
        roreDedLog(opened.error().localizedDescription + "; the application's defaults are not kept");
        return;
    }
    m_folder = std::move(opened.value());
    // Clears what interrupted writes of this file may have left behind.
    removeStaleTemporaryFiles(m_folder->descriptor(), [](std::string_view name) { return name == fileName; });
}

RoreDedUserDefaults::~RoreDedUserDefaults() = default;

std::optional<std::string> RoreDedUserDefaults::string(const std::string& key) const
{
    RoreDedProperties object = readObject(m_folder);
    auto entry = object.find(key);
    if (entry == object.end())
        return std::nullopt;
    if (const std::string* text = entry->second.getIf<std::string>())
        return *text;
    // A value of another type counts as absent.
    return std::nullopt;
}

void RoreDedUserDefaults::setStrings(const std::map<std::string, std::string>& entries)
{
    if (entries.empty() || !m_folder)
        return;
    // Starts from the stored object so that keys not in `entries` survive the rewrite.
    RoreDedProperties object = readObject(m_folder);
    for (const auto& [key, value] : entries)
        object[key] = value;
    std::optional<RoreDedData> data = toJSONData(object);
    if (!data)
        return;
    std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
    if (std::optional<std::string> error = writeFileAtomically(m_folder->descriptor(), fileName, bytes))
        roreDedLog("Could not store the application's defaults: " + *error);
}
