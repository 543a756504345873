#include "RoreDed/Utils/TimeBasedEpochGenerator.h"

#include "RoreDed/Utils/SystemRandom.h"

namespace {

// Milliseconds since 1970. A clock set before 1970 counts as 1970 itself: identifiers have no room for
// earlier times, and converting a negative count to unsigned would wrap.
uint64_t unixMilliseconds(RoreDedDate date)
{
    int64_t milliseconds = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return milliseconds < 0 ? 0 : static_cast<uint64_t>(milliseconds);
}

void incrementBigEndian(std::array<uint8_t, 10>& counter)
{
    for (auto byte = counter.rbegin(); byte != counter.rend(); ++byte) {
        if (++*byte != 0)
            return;
    }
}

} // namespace

TimeBasedEpochGenerator::TimeBasedEpochGenerator(std::shared_ptr<roreded::Clock> clock, RandomSource randomSource)
    : m_clock(std::move(clock))
    , m_randomSource(std::move(randomSource))
{
}

TimeBasedEpochGenerator& TimeBasedEpochGenerator::shared()
{
    static TimeBasedEpochGenerator s_shared(roreded::Clock::system(), systemRandomBytes);
    return s_shared;
}

RoreDedUUID TimeBasedEpochGenerator::generateUUID()
{
    // The clock is read under the lock too, so identifiers are ordered as the lock hands them out.
    std::lock_guard lock(m_lock);
    const uint64_t timestamp = unixMilliseconds(m_clock->now());
    if (timestamp == m_lastTimestamp) {
        incrementBigEndian(m_lastEntropy);
    } else {
        m_lastTimestamp = timestamp;
        if (!m_randomSource || !m_randomSource(m_lastEntropy))
            standardRandomBytes(m_lastEntropy);
    }
    RoreDedUUID::Bytes bytes{};
    for (int index = 0; index < 6; ++index)
        bytes[index] = static_cast<uint8_t>(timestamp >> (8 * (5 - index)));
    for (int index = 0; index < 10; ++index)
        bytes[6 + index] = m_lastEntropy[index];
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x70);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return RoreDedUUID(bytes);
}
