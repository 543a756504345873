#pragma once

#include "RoreDed/Runtime/Clock.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/RoreDedUUID.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

// Makes version-7 identifiers: 48 bits of Unix milliseconds, then a random tail that counts up within one
// millisecond, so identifiers of this process sort in the order they were made. A process forked from this one
// starts its own tail: counting on from its copy would make the parent's next identifiers.
class TimeBasedEpochGenerator {
public:
    // Fills the buffer with random bytes; false when the source failed.
    using RandomSource = std::function<bool(std::span<uint8_t>)>;

    TimeBasedEpochGenerator(std::shared_ptr<roreded::Clock> clock, RandomSource randomSource);

    // The process-wide generator, on the wall clock and the kernel's random source.
    static TimeBasedEpochGenerator& shared();

    RoreDedUUID generateUUID();

private:
    const std::shared_ptr<roreded::Clock> m_clock;
    const RandomSource m_randomSource;
    roreded::GatedMutex m_lock;
    std::array<uint8_t, 10> m_lastEntropy{};
    // The millisecond the tail belongs to; none before the first identifier, nor in a child forked since.
    std::optional<uint64_t> m_lastTimestamp;
    ForkHook m_forkHook{[this](bool) { m_lastTimestamp.reset(); }};
};
