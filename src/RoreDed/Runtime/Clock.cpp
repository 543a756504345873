/*
 * Makes one system clock on first use and shares it with every caller.
 */
#include "RoreDed/Runtime/Clock.h"

namespace roreded {

std::shared_ptr<Clock> Clock::system()
{
    static const std::shared_ptr<Clock> s_system = std::make_shared<SystemClock>();
    return s_system;
}

} // namespace roreded
