/*
 * Looks up a list in a dictionary and checks each element's type before handing it out.
 */
#include "RoreDed/ErrorTracking/RoreDedDictionaryList.h"

#include <algorithm>

const RoreDedArray* dictionaryList(const RoreDedProperties& dictionary, const std::string& key)
{
    const auto found = dictionary.find(key);
    if (found == dictionary.end())
        return nullptr;
    const auto* list = found->second.getIf<RoreDedArray>();
    const auto isDictionary = [](const RoreDedValue& element) { return element.is<RoreDedProperties>(); };
    // An empty list passes, so a non-null result may hold no elements.
    if (!list || !std::all_of(list->begin(), list->end(), isDictionary))
        return nullptr;
    return list;
}
