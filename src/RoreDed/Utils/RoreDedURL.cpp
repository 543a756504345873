/*
 * Checks a text once, character by character, and then reads its parts from the stored text on
 * demand. Host and port both go through the authority, which is a view into that text and is split
 * again on each call; the public getters return copies or numbers. Nothing is decoded or
 * normalised, so percent escapes and letter case come back as written.
 */
#include "RoreDed/Utils/RoreDedURL.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>

namespace {

bool isHexDigit(char character)
{
    return std::isxdigit(static_cast<unsigned char>(character)) != 0;
}

bool isURICharacter(char character)
{
    if (std::isalnum(static_cast<unsigned char>(character)))
        return true;
    // std::strchr also finds the terminating null of its list, so a null character has to be ruled
    // out separately.
    return std::strchr("-._~:/?#[]@!$&'()*+,;=", character) != nullptr && character != '\0';
}

// Where the scheme ends (the index of its ":"), when the text starts with one.
std::optional<size_t> schemeEnd(std::string_view text)
{
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    for (size_t index = 1; index < text.size(); ++index) {
        char character = text[index];
        if (character == ':')
            return index;
        // A "/" before any colon ends the search, so "a/b:c" has no scheme.
        if (!std::isalnum(static_cast<unsigned char>(character)) && character != '+' && character != '-'
            && character != '.')
            return std::nullopt;
    }
    return std::nullopt;
}

// The host and the port text of an authority "[user@]host[:port]"; an IPv6 host loses its brackets.
std::pair<std::string_view, std::string_view> splitHostAndPort(std::string_view authority)
{
    // User information may hold a colon of its own, so it goes first: "user:pw@host:80" leaves
    // "host:80", which then splits into "host" and "80".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // The colons inside an IPv6 address are not port separators: "[::1]:8080" gives "::1" and
    // "8080", and "[::1]" gives an empty port text.
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return {authority.substr(1), {}};
        std::string_view rest = authority.substr(close + 1);
        return {authority.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view()};
    }
    size_t colon = authority.find(':');
    if (colon == std::string_view::npos)
        return {authority, {}};
    return {authority.substr(0, colon), authority.substr(colon + 1)};
}

} // namespace

std::optional<RoreDedURL> RoreDedURL::parse(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    for (size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%') {
            // Both digits must lie inside the text: "%41" passes at index 0 because 2 is below its
            // size of 3, while "%4" is refused.
            if (index + 2 >= text.size() || !isHexDigit(text[index + 1]) || !isHexDigit(text[index + 2]))
                return std::nullopt;
            index += 2;
        } else if (!isURICharacter(text[index])) {
            return std::nullopt;
        }
    }
    return RoreDedURL(std::string(text));
}

std::string RoreDedURL::scheme() const
{
    std::optional<size_t> end = schemeEnd(m_text);
    return end ? m_text.substr(0, *end) : std::string();
}

std::string_view RoreDedURL::authority() const
{
    std::string_view rest(m_text);
    if (std::optional<size_t> end = schemeEnd(rest))
        rest.remove_prefix(*end + 1);
    if (!rest.starts_with("//"))
        return {};
    rest.remove_prefix(2);
    // With no delimiter the search gives npos, and substr then takes everything that is left.
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::string RoreDedURL::host() const
{
    return std::string(splitHostAndPort(authority()).first);
}

std::optional<int> RoreDedURL::port() const
{
    std::string_view digits = splitHostAndPort(authority()).second;
    if (digits.empty())
        return std::nullopt;
    int port = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first character it cannot use, so "80x" is refused because its end
    // falls short. A number too large for int sets the error, and "-1" parses but fails the range.
    if (error != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535)
        return std::nullopt;
    return port;
}

std::string RoreDedURL::path() const
{
    std::string_view rest(m_text);
    if (std::optional<size_t> end = schemeEnd(rest))
        rest.remove_prefix(*end + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t pathStart = rest.find_first_of("/?#");
        rest.remove_prefix(pathStart == std::string_view::npos ? rest.size() : pathStart);
    }
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}
