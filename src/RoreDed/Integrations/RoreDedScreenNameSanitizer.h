#pragma once

#include <optional>
#include <string>
#include <string_view>

// The screen name to record for a raw title, or nothing. View wrappers such as "HostingController<Settings>" or
// "ModifiedContent<Settings, Padding>" give the name of what they wrap, repeatedly; an empty result and the
// anonymous "AnyView" give nothing.
std::optional<std::string> sanitizeScreenName(std::string_view rawScreenName);
