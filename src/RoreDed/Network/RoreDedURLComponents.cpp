/*
 * Splits a URL into scheme, authority, path, query and fragment and joins them again, without
 * decoding or normalising anything. split() consumes the scheme and authority from the front, then
 * cuts the fragment and query off the end, so whatever is left is the path. string() puts back the
 * delimiters that split() dropped. Percent-encoding happens just in setQueryItems().
 */
#include "RoreDed/Network/RoreDedURLComponents.h"

#include "RoreDed/Utils/RoreDedURL.h"

#include <cctype>

namespace {

std::string percentEncoded(std::string_view text)
{
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    // The bytes are read as unsigned, so one above 0x7F is a valid argument for isalnum and its
    // shift stays within the digit table; a space (0x20) becomes "%20".
    for (unsigned char character : text) {
        if (std::isalnum(character) || character == '-' || character == '.' || character == '_' || character == '~') {
            encoded += static_cast<char>(character);
        } else {
            encoded += '%';
            encoded += hexDigits[character >> 4];
            encoded += hexDigits[character & 0x0F];
        }
    }
    return encoded;
}

} // namespace

RoreDedURLComponents RoreDedURLComponents::split(std::string_view url)
{
    RoreDedURLComponents components;
    // ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
    size_t schemeEnd = url.find_first_of(":/?#");
    if (schemeEnd != std::string_view::npos && schemeEnd > 0 && url[schemeEnd] == ':') {
        components.scheme = std::string(url.substr(0, schemeEnd));
        url.remove_prefix(schemeEnd + 1);
    }
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        size_t authorityEnd = std::min(url.find_first_of("/?#"), url.size());
        components.authority = std::string(url.substr(0, authorityEnd));
        url.remove_prefix(authorityEnd);
    }
    // The fragment is cut before the query because a '?' after the '#' belongs to the fragment:
    // "/a#b?c" has the fragment "b?c" and no query.
    if (size_t hash = url.find('#'); hash != std::string_view::npos) {
        components.fragment = std::string(url.substr(hash + 1));
        url = url.substr(0, hash);
    }
    if (size_t question = url.find('?'); question != std::string_view::npos) {
        components.query = std::string(url.substr(question + 1));
        url = url.substr(0, question);
    }
    components.path = std::string(url);
    return components;
}

std::string RoreDedURLComponents::string() const
{
    std::string text;
    if (!scheme.empty())
        text += scheme + ":";
    if (authority)
        text += "//" + *authority;
    text += path;
    if (query)
        text += "?" + *query;
    if (fragment)
        text += "#" + *fragment;
    return text;
}

std::string RoreDedURLComponents::host() const
{
    if (!authority)
        return {};
    std::optional<RoreDedURL> url = RoreDedURL::parse("//" + *authority);
    return url ? url->host() : std::string();
}

void RoreDedURLComponents::setQueryItems(const RoreDedQueryItems& items)
{
    if (items.empty()) {
        query.reset();
        return;
    }
    std::string text;
    for (const auto& [name, value] : items) {
        if (!text.empty())
            text += '&';
        text += percentEncoded(name) + "=" + percentEncoded(value);
    }
    query = text;
}
