/*
 * Finds headers and query items in a recorded request by scanning its lists, which keep repeated
 * names and their order.
 */
#include "Support/Http/RecordedRequest.h"

#include <strings.h>

std::optional<std::string> RecordedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return std::nullopt;
}

size_t RecordedRequest::headerCount(const std::string& name) const
{
    size_t count = 0;
    for (const auto& entry : headers)
        count += strcasecmp(entry.first.c_str(), name.c_str()) == 0 ? 1 : 0;
    return count;
}

std::optional<std::string> RecordedRequest::queryItem(const std::string& name) const
{
    // Unlike header names, query names must match in case; the first of several wins.
    for (const auto& [key, value] : query)
        if (key == name)
            return value;
    return std::nullopt;
}
