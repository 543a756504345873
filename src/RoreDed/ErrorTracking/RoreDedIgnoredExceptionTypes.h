#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <string>
#include <vector>

// Whether any entry of the properties' "$exception_list" (the error itself or any underlying one) has a "type"
// text that is exactly one of the ignored types; such an "$exception" event is dropped whole.
bool exceptionListMatchesIgnoredTypes(const RoreDedProperties& properties,
                                      const std::vector<std::string>& ignoredTypes);
