#include "RoreDed/Runtime/GuardedTask.h"

#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/RoreDedLog.h"

#include <exception>
#include <string>

namespace roreded {

void runGuarded(const RuntimeTask& task, std::string_view where) noexcept
{
    // Every task of the client's threads runs inside a pass (see ForkGate); none where the client is off.
    ForkGate::Pass pass;
    if (!pass)
        return;
    try {
        if (task)
            task();
    } catch (const std::exception& error) {
        roreDedLog("Uncaught exception in " + std::string(where) + ": " + error.what());
    } catch (...) {
        roreDedLog("Uncaught exception in " + std::string(where));
    }
}

} // namespace roreded
