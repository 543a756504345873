/*
 * Gives the host application's identifier and version and the kernel's version, and parses version
 * texts. The parsers report no errors: a bundle version that is no integer comes back as text, and
 * kernel numbers that cannot be read stay 0.
 */
#include "RoreDed/Utils/RoreDedBundleInfo.h"

#include <charconv>
#include <sys/utsname.h>

std::string applicationIdentifierOrFallback()
{
    // Also empty in a forked child where the client is off, which then gets the fallback.
    std::optional<std::string> identifier = RoreDedApplicationInfo::current().identifier;
    return identifier && !identifier->empty() ? *identifier : fallbackApplicationIdentifier;
}

std::optional<std::string> appVersionString()
{
    return RoreDedApplicationInfo::current().version;
}

std::variant<int64_t, std::string> parseBundleVersion(std::string_view text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::string(text);
    for (char digit : digits)
        if (digit < '0' || digit > '9')
            return std::string(text);
    // Read with the sign attached so the most negative value still fits.
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    // from_chars takes no '+', which is why only a minus was put back. It also catches overflow:
    // "9223372036854775808" is one too large and stays text, while "-9223372036854775808" just
    // fits.
    auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size())
        return std::string(text);
    return value;
}

std::string osVersionFromRelease(std::string_view release)
{
    int numbers[3] = {0, 0, 0};
    const char* position = release.data();
    const char* end = release.data() + release.size();
    // Reading ends where no further ".number" follows: "6.1-rc2" stops at the '-' after 6 and 1
    // and gives "6.1.0".
    for (int index = 0; index < 3; ++index) {
        auto [next, error] = std::from_chars(position, end, numbers[index]);
        if (error != std::errc() || numbers[index] < 0)
            break;
        position = next;
        if (position == end || *position != '.')
            break;
        ++position;
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

std::string osVersionString()
{
    utsname names{};
    if (uname(&names) != 0)
        return "0.0.0";
    return osVersionFromRelease(names.release);
}
