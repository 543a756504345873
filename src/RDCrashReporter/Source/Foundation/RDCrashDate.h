#pragma once

#include <cstdint>
#include <string>

// A point in time, in whole seconds since 1970-01-01 00:00:00 UTC.
class RDCrashDate {
public:
    explicit RDCrashDate(std::int64_t secondsSince1970) : m_secondsSince1970(secondsSince1970) {}
    // Seconds beyond the signed range are held at its end instead of turning negative.
    static RDCrashDate fromUnsignedSeconds(std::uint64_t secondsSince1970);

    std::int64_t secondsSince1970() const { return m_secondsSince1970; }
    // "2026-12-12 07:19:05 +0000": the calendar date and time in UTC. Defined for every representable date.
    std::string description() const;

    bool operator==(const RDCrashDate&) const = default;

private:
    std::int64_t m_secondsSince1970;
};
