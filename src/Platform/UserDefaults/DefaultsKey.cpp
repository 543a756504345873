/*
 * Finds a key's stored name by searching one constant table from the top.
 */
#include "Platform/UserDefaults/DefaultsKey.h"

#include <array>
#include <utility>

namespace {

// These strings name values already on disk: after a change to one, the value stored under the old
// name is no longer found.
constexpr auto table = std::to_array<std::pair<DefaultsKey, std::string_view>>({
    {DefaultsKey::savedPresets, "Vemblark_SavedPresets_v1"},
    {DefaultsKey::unreadableSavedPresets, "Vemblark_SavedPresets_v1.unreadable"},
    {DefaultsKey::mainWindowFrame, "VemblarkMainWindow"},
    {DefaultsKey::lifecycleVersion, "RDGVersionKey"},
    {DefaultsKey::lifecycleBuild, "RDGBuildKeyV2"},
});

} // namespace

std::string_view storedName(DefaultsKey key)
{
    for (const auto& [candidate, name] : table) {
        if (candidate == key)
            return name;
    }
    return {};
}
