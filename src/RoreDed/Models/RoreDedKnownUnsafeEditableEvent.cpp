/*
 * Translates between these events and their text names. Both directions search one table, so they
 * cannot disagree.
 */
#include "RoreDed/Models/RoreDedKnownUnsafeEditableEvent.h"

#include <array>
#include <utility>

namespace {

using Entry = std::pair<RoreDedKnownUnsafeEditableEvent, std::string_view>;

// The size must match the rows: a spare slot would pair snapshot with empty text, and an empty
// name would then be found.
constexpr std::array<Entry, 10> entries = {{
    {RoreDedKnownUnsafeEditableEvent::snapshot, "$snapshot"},
    {RoreDedKnownUnsafeEditableEvent::screen, "$screen"},
    {RoreDedKnownUnsafeEditableEvent::set, "$set"},
    {RoreDedKnownUnsafeEditableEvent::surveyDismissed, "survey dismissed"},
    {RoreDedKnownUnsafeEditableEvent::surveySent, "survey sent"},
    {RoreDedKnownUnsafeEditableEvent::surveyShown, "survey shown"},
    {RoreDedKnownUnsafeEditableEvent::identify, "$identify"},
    {RoreDedKnownUnsafeEditableEvent::groupidentify, "$groupidentify"},
    {RoreDedKnownUnsafeEditableEvent::createAlias, "$create_alias"},
    {RoreDedKnownUnsafeEditableEvent::featureFlagCalled, "$feature_flag_called"},
}};

} // namespace

// An event without a row gives an empty view. Other results point at string literals, so they stay
// valid for the whole run.
std::string_view rawValue(RoreDedKnownUnsafeEditableEvent event)
{
    for (const Entry& entry : entries)
        if (entry.first == event)
            return entry.second;
    return {};
}

std::optional<RoreDedKnownUnsafeEditableEvent> knownUnsafeEditableEvent(std::string_view text)
{
    for (const Entry& entry : entries)
        if (entry.second == text)
            return entry.first;
    return std::nullopt;
}
