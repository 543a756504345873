#include "RoreDed/Integrations/RoreDedScreenNameSanitizer.h"

#include "RoreDed/Utils/RoreDedText.h"

namespace {

constexpr std::string_view wrappers[] = {"HostingController<", "ModifiedContent<"};

// The first generic argument of a wrapper, or nothing when the name is no wrapper.
std::optional<std::string_view> unwrapped(std::string_view name)
{
    for (std::string_view wrapper : wrappers) {
        size_t start = name.find(wrapper);
        if (start == std::string_view::npos || name.back() != '>')
            continue;
        std::string_view inner = name.substr(start + wrapper.size(), name.size() - start - wrapper.size() - 1);
        int depth = 0;
        for (size_t index = 0; index < inner.size(); ++index) {
            char c = inner[index];
            if (c == '<')
                ++depth;
            else if (c == '>')
                --depth;
            else if (c == ',' && depth == 0)
                return inner.substr(0, index);
        }
        return inner;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> sanitizeScreenName(std::string_view rawScreenName)
{
    std::string name = trimmingWhitespaceAndNewlines(rawScreenName);
    while (!name.empty()) {
        std::optional<std::string_view> inner = unwrapped(name);
        if (!inner)
            break;
        name = trimmingWhitespaceAndNewlines(*inner);
    }
    if (name.empty() || name == "AnyView")
        return std::nullopt;
    return name;
}
