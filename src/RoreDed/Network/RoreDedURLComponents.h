#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using RoreDedQueryItems = std::vector<std::pair<std::string, std::string>>;

// A URL split into its five parts by the grammar of RFC 3986 (appendix B), keeping each part's exact text, so
// that assembling an unchanged split gives the same text back.
struct RoreDedURLComponents {
    std::string scheme;                   // empty when the URL has none
    std::optional<std::string> authority; // "[userinfo@]host[:port]", present when the URL has "//"
    std::string path;
    std::optional<std::string> query;     // without its "?"
    std::optional<std::string> fragment;  // without its "#"

    static RoreDedURLComponents split(std::string_view url);
    std::string string() const;

    // The host inside the authority, exactly as written (an IPv6 host without its brackets); empty without one.
    std::string host() const;

    // Replaces the query by these items, each name and value percent-encoded; no items means no query.
    void setQueryItems(const RoreDedQueryItems& items);
};
