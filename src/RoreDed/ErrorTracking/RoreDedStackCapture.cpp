#include "RoreDed/ErrorTracking/RoreDedStackCapture.h"

#include <unwind.h>

namespace {

struct Walk {
    std::span<uint64_t> addresses;
    size_t count = 0;
};

_Unwind_Reason_Code recordFrame(_Unwind_Context* context, void* argument)
{
    auto* walk = static_cast<Walk*>(argument);
    const uint64_t address = _Unwind_GetIP(context);
    if (address == 0 || walk->count == walk->addresses.size())
        return _URC_END_OF_STACK;
    walk->addresses[walk->count++] = address;
    return _URC_NO_REASON;
}

} // namespace

size_t captureReturnAddresses(std::span<uint64_t> addresses)
{
    Walk walk{addresses};
    _Unwind_Backtrace(recordFrame, &walk);
    return walk.count;
}
