#pragma once

#include <string_view>

// Every value the application keeps between launches. Callers name a key by this enumeration; the stored name
// of each lives in one table (DefaultsKey.cpp). No key has a default value: an absent key reads as nothing.
enum class DefaultsKey {
    savedPresets,            // the saved presets, one JSON array
    unreadableSavedPresets,  // stored presets that could not be read, kept so a damaged list is never lost
    mainWindowFrame,         // the main window's frame
    lifecycleVersion,        // the application version seen at the last launch
    lifecycleBuild,          // the application build seen at the last launch
};

// The name under which the key's value is stored (also its file name).
std::string_view storedName(DefaultsKey key);
