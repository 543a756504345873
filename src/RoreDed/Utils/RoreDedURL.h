#pragma once

#include <optional>
#include <string>
#include <string_view>

// A URL as the client keeps it: its absolute text, checked to be a URI reference, with its parts readable.
class RoreDedURL {
public:
    // Nothing for an empty text or one with characters a URI cannot hold (spaces, controls, quotes, non-ASCII,
    // a "%" not followed by two hexadecimal digits).
    static std::optional<RoreDedURL> parse(std::string_view text);

    const std::string& absoluteString() const { return m_text; }
    // The parts of the URI, empty where the text has none.
    std::string scheme() const;
    std::string host() const;
    std::optional<int> port() const;
    std::string path() const;

    bool operator==(const RoreDedURL&) const = default;

private:
    explicit RoreDedURL(std::string text) : m_text(std::move(text)) {}
    std::string_view authority() const;

    std::string m_text;
};
