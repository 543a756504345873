/*
 * Searches an event's exception entries and stops at the first whose type is in the ignored set;
 * without a list nothing matches.
 */
#include "RoreDed/ErrorTracking/RoreDedIgnoredExceptionTypes.h"

#include "RoreDed/ErrorTracking/RoreDedDictionaryList.h"

#include <unordered_set>

bool exceptionListMatchesIgnoredTypes(const RoreDedProperties& properties,
                                      const std::vector<std::string>& ignoredTypes)
{
    const RoreDedArray* list = dictionaryList(properties, "$exception_list");
    if (!list)
        return false;
    const std::unordered_set<std::string> ignored(ignoredTypes.begin(), ignoredTypes.end());
    for (const RoreDedValue& entry : *list) {
        // Dereferenced without a null check, which relies on dictionaryList returning just lists
        // made up of dictionaries.
        const RoreDedProperties& exception = *entry.getIf<RoreDedProperties>();
        const auto type = exception.find("type");
        if (type == exception.end())
            continue;
        if (const auto* text = type->second.getIf<std::string>(); text && ignored.contains(*text))
            return true;
    }
    return false;
}
