#include "RoreDed/Integrations/RoreDedScreenNameSanitizer.h"

#include <string>

namespace {

constexpr std::string_view whiteSpace = " \t\n\r\f\v";

// What lies between "<wrapper><" and the final ">", possibly empty; nothing when the text is no such wrapper.
std::optional<std::string_view> stripGeneric(std::string_view text, std::string_view wrapper)
{
    if (text.size() < wrapper.size() + 2 || !text.starts_with(wrapper) || text[wrapper.size()] != '<'
        || !text.ends_with('>'))
        return std::nullopt;
    return text.substr(wrapper.size() + 1, text.size() - wrapper.size() - 2);
}

std::string_view trimmed(std::string_view text)
{
    size_t first = text.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
}

// The text before the first comma outside angle brackets, trimmed, even when that is empty; without such a
// comma the whole text trimmed, or nothing when that is empty.
std::optional<std::string_view> firstGenericArgument(std::string_view text)
{
    int depth = 0;
    for (size_t index = 0; index < text.size(); ++index) {
        char character = text[index];
        if (character == '<')
            ++depth;
        else if (character == '>')
            --depth;
        else if (character == ',' && depth == 0)
            return trimmed(text.substr(0, index));
    }
    std::string_view whole = trimmed(text);
    if (whole.empty())
        return std::nullopt;
    return whole;
}

} // namespace

std::optional<std::string> RoreDedScreenNameSanitizer::sanitize(std::string_view rawScreenName)
{
    std::string_view name = rawScreenName;
    bool stripped = false;
    if (std::optional<std::string_view> hosted = stripGeneric(name, "UIHostingController")) {
        name = *hosted;
        stripped = true;
    }
    while (std::optional<std::string_view> modified = stripGeneric(name, "ModifiedContent")) {
        std::optional<std::string_view> argument = firstGenericArgument(*modified);
        if (!argument)
            break;
        name = *argument;
        stripped = true;
    }
    if (name.empty() || (stripped && name == "AnyView"))
        return std::nullopt;
    return std::string(name);
}
