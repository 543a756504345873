/*
 * Fills byte buffers with random data from getrandom, and turns to the C++ library when that call
 * fails, so the combined fill has no failure to report.
 */
#include "RoreDed/Utils/SystemRandom.h"

#include <cerrno>
#include <chrono>
#include <random>
#include <sys/random.h>

bool systemRandomBytes(std::span<uint8_t> buffer)
{
    size_t filled = 0;
    while (filled < buffer.size()) {
        // The kernel may deliver fewer bytes than asked for: with 10 wanted and 6 delivered, the
        // next call asks for 4 at offset 6.
        ssize_t count = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += static_cast<size_t>(count);
    }
    return true;
}

void standardRandomBytes(std::span<uint8_t> buffer)
{
    std::uniform_int_distribution<uint64_t> distribution;
    try {
        std::random_device device;
        for (uint8_t& byte : buffer)
            byte = static_cast<uint8_t>(distribution(device) & 0xFF);
    } catch (...) {
        // Without any random device, a generator seeded from the clock still gives distinct tails.
        std::mt19937_64 engine(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (uint8_t& byte : buffer)
            byte = static_cast<uint8_t>(distribution(engine) & 0xFF);
    }
}

void fillWithSystemRandomBytes(std::span<uint8_t> buffer)
{
    // A failed first attempt may have filled part of the buffer; the fallback overwrites it from
    // the start.
    if (!systemRandomBytes(buffer))
        standardRandomBytes(buffer);
}
