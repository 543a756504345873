#pragma once

#include <optional>
#include <string_view>

// The client's own events whose dropping by a before-send transform is worth a warning: the service relies on
// them to keep identities, groups, replays, surveys and flags straight.
enum class RoreDedKnownUnsafeEditableEvent {
    snapshot,
    screen,
    set,
    surveyDismissed,
    surveySent,
    surveyShown,
    identify,
    groupidentify,
    createAlias,
    featureFlagCalled,
};

std::string_view rawValue(RoreDedKnownUnsafeEditableEvent event);
// The case whose text is exactly the given one (case-sensitive), or nothing.
std::optional<RoreDedKnownUnsafeEditableEvent> knownUnsafeEditableEvent(std::string_view rawValue);
