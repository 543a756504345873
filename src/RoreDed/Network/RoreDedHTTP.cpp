/*
 * Finds and removes headers by name in a list that may repeat a name, and words a transport error.
 */
#include "RoreDed/Network/RoreDedHTTP.h"

#include <algorithm>
#include <strings.h>

namespace {

bool sameName(const std::string& header, std::string_view name)
{
    // Without the size check, strncasecmp would stop after name.size() characters and take
    // "Content-Length-X" for "Content-Length".
    return header.size() == name.size() && strncasecmp(header.data(), name.data(), name.size()) == 0;
}

} // namespace

std::optional<std::string> headerValue(const RoreDedHeaders& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            return value;
    return std::nullopt;
}

bool hasHeader(const RoreDedHeaders& headers, std::string_view name)
{
    return headerValue(headers, name).has_value();
}

void removeHeader(RoreDedHeaders& headers, std::string_view name)
{
    // Drops every match, not just the first one that headerValue would return.
    std::erase_if(headers, [&](const auto& header) { return sameName(header.first, name); });
}

std::string RoreDedTransportError::description() const
{
    return message + " (code " + std::to_string(code) + ")";
}
