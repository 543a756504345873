#include "RoreDed/Lifecycle/RoreDedUserDefaults.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/StorageFiles.h"
#include "RoreDed/Storage/StorageLocation.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedFiles.h"

namespace {

RoreDedProperties readObject(const std::filesystem::path& file)
{
    FileContents contents = readWholeFile(file);
    if (!contents.bytes)
        return {};
    return fromJSONData(*contents.bytes).value_or(RoreDedProperties{});
}

} // namespace

RoreDedUserDefaults::RoreDedUserDefaults(std::optional<std::filesystem::path> folder)
    : m_file((folder ? *folder : findStorageRoot(std::nullopt).path) / fileName)
{
}

std::optional<std::string> RoreDedUserDefaults::string(const std::string& key) const
{
    RoreDedProperties object = readObject(m_file);
    auto entry = object.find(key);
    if (entry == object.end())
        return std::nullopt;
    if (const std::string* text = entry->second.getIf<std::string>())
        return *text;
    return std::nullopt;
}

void RoreDedUserDefaults::setStrings(const std::map<std::string, std::string>& entries)
{
    if (entries.empty())
        return;
    RoreDedProperties object = readObject(m_file);
    for (const auto& [key, value] : entries)
        object[key] = value;
    std::optional<RoreDedData> data = toJSONData(object);
    if (!data)
        return;
    createDirectoryAtURLIfNeeded(m_file.parent_path());
    if (std::optional<std::string> error
        = writeFileAtomically(m_file, std::string_view(reinterpret_cast<const char*>(data->data()), data->size())))
        roreDedLog("Could not store the application's defaults: " + *error);
}
