#include "RoreDed/ErrorTracking/RoreDedFatalErrorKind.h"

#include "RoreDed/Utils/RoreDedText.h"

#include <algorithm>
#include <array>

namespace RoreDedCrashReportProcessor {

namespace {

constexpr std::array<std::string_view, 3> kinds = {"Assertion failed", "Fatal error", "Precondition failed"};

bool startsIgnoringCase(std::string_view text, size_t position, std::string_view prefix)
{
    return position <= text.size() && equalsIgnoringCase(text.substr(position, prefix.size()), prefix);
}

bool isDigit(char character) { return character >= '0' && character <= '9'; }

// The kind written at the position, as written.
std::optional<std::string_view> kindAt(std::string_view text, size_t position)
{
    for (std::string_view kind : kinds)
        if (startsIgnoringCase(text, position, kind))
            return text.substr(position, kind.size());
    return std::nullopt;
}

// "KIND: [MESSAGE: ]file FILE, line NUMBER", MESSAGE and FILE not empty.
std::optional<std::string_view> kindOfPlainForm(std::string_view message)
{
    const std::optional<std::string_view> kind = kindAt(message, 0);
    if (!kind || !startsIgnoringCase(message, kind->size(), ": "))
        return std::nullopt;
    std::string_view rest = message.substr(kind->size() + 2);
    const size_t lastNonDigit = rest.find_last_not_of("0123456789");
    const size_t digits = rest.size() - (lastNonDigit == std::string_view::npos ? 0 : lastNonDigit + 1);
    constexpr std::string_view lineLabel = ", line ";
    if (digits == 0 || rest.size() < digits + lineLabel.size()
        || !equalsIgnoringCase(rest.substr(rest.size() - digits - lineLabel.size(), lineLabel.size()), lineLabel))
        return std::nullopt;
    // What remains names the file, after the message when there is one.
    rest.remove_suffix(digits + lineLabel.size());
    constexpr std::string_view fileLabel = "file ";
    constexpr std::string_view fileAfterMessage = ": file ";
    if (rest.size() > fileLabel.size() && startsIgnoringCase(rest, 0, fileLabel))
        return kind;
    for (size_t position = 1; position + fileAfterMessage.size() < rest.size(); ++position)
        if (startsIgnoringCase(rest, position, fileAfterMessage))
            return kind;
    return std::nullopt;
}

// "FILE.swift:NUMBER: KIND: MESSAGE", FILE and MESSAGE not empty. FILE may itself hold such a text: the last place
// where the form holds decides, as it would for a greedy match.
std::optional<std::string_view> kindOfSourceLocationForm(std::string_view message)
{
    constexpr std::string_view extension = ".swift:";
    for (size_t position = message.size(); position-- > 1;) {
        if (!startsIgnoringCase(message, position, extension))
            continue;
        size_t next = position + extension.size();
        const size_t digitsStart = next;
        while (next < message.size() && isDigit(message[next]))
            ++next;
        if (next == digitsStart || !startsIgnoringCase(message, next, ": "))
            continue;
        const std::optional<std::string_view> kind = kindAt(message, next + 2);
        if (!kind)
            continue;
        next += 2 + kind->size();
        if (startsIgnoringCase(message, next, ": ") && next + 2 < message.size())
            return kind;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> fatalErrorKind(std::string_view message)
{
    // Neither form spans lines.
    if (message.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    std::optional<std::string_view> kind = kindOfPlainForm(message);
    if (!kind)
        kind = kindOfSourceLocationForm(message);
    return kind ? std::optional<std::string>(*kind) : std::nullopt;
}

} // namespace RoreDedCrashReportProcessor
