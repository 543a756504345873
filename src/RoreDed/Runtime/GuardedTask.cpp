#include "RoreDed/Runtime/GuardedTask.h"

#include "RoreDed/Runtime/RoreDedLog.h"

#include <exception>
#include <string>

namespace roreded {

void runGuarded(const RuntimeTask& task, std::string_view where) noexcept
{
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
