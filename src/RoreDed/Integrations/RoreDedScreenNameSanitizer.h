#pragma once

#include <optional>
#include <string>
#include <string_view>

// Turns a view's type name into a readable screen name. A hosting controller gives the view it hosts
// ("UIHostingController<ContentView>" gives "ContentView"); modified content gives its first generic argument,
// repeatedly. Nothing when the name ends empty, or when unwrapping left only the anonymous "AnyView".
class RoreDedScreenNameSanitizer {
public:
    RoreDedScreenNameSanitizer() = delete;

    static std::optional<std::string> sanitize(std::string_view rawScreenName);
};
