#pragma once

#include <functional>
#include <string_view>

namespace roreded {

using RuntimeTask = std::function<void()>;

// Runs a task so that nothing it throws leaves the runtime's threads: an escaping exception would end the
// process. What was caught becomes a diagnostic naming where it ran.
void runGuarded(const RuntimeTask& task, std::string_view where) noexcept;

} // namespace roreded
