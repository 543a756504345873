#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <string>

// The value under `key` when it is a list whose every element is a dictionary; null otherwise. Event properties
// reach error tracking from callers and from disk, so a list is used only when it has the expected shape.
const RoreDedArray* dictionaryList(const RoreDedProperties& dictionary, const std::string& key);
