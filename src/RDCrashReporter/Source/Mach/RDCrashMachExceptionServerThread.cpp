#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionServerContext.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Offsets of an exception request with 64-bit codes.
constexpr std::uint32_t ThreadPortOffset = 28;
constexpr std::uint32_t TaskPortOffset = 40;
constexpr std::uint32_t ExceptionTypeOffset = 60;
constexpr std::uint32_t CodeCountOffset = 64;
constexpr std::uint32_t CodesOffset = 68;
constexpr std::uint32_t AlignedCodesOffset = 72;
// The layout with no codes plus the receive trailer.
constexpr std::uint32_t MinimumRequestSize = CodesOffset + sizeof(mach_msg_trailer_t);

template <typename Value>
Value readAt(const std::uint8_t* message, std::uint32_t offset) {
    Value value;
    std::memcpy(&value, message + offset, sizeof value);
    return value;
}

// The answer goes to the request's reply port; a failed send leaves nothing more to do.
void exception_server_reply(const mach_msg_header_t* request, kern_return_t returnCode) {
    mach_exception_reply(request, returnCode);
}

vm_size_t roundToPages(vm_size_t size) {
    const vm_size_t page = mach_vm_page_size();
    return (size + page - 1) / page * page;
}

void handleRequest(rdcrash_exception_server_context* context, mach_msg_header_t* request) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(request);
    const std::uint64_t received = std::uint64_t{request->msgh_size} + sizeof(mach_msg_trailer_t);
    if (received < MinimumRequestSize) {
        exception_server_reply(request, KERN_FAILURE);
        return;
    }
    const auto codeCount = readAt<mach_msg_type_number_t>(bytes, CodeCountOffset);
    // Counted in 64 bits against the message itself, so no count can wrap the bound or read past the message.
    // A dropped request gives up its reply right, so the requester learns no reply comes instead of waiting.
    if (CodesOffset + std::uint64_t{codeCount} * sizeof(mach_exception_data_type_t) > request->msgh_size) {
        mach_port_mod_refs(mach_task_self(), request->msgh_remote_port, MACH_PORT_RIGHT_SEND_ONCE, -1);
        return;
    }
    // The codes sit 4 bytes off 64-bit alignment; moved 4 bytes on (over the trailer, which the buffer holds),
    // the handler reads them as the aligned array its type promises.
    std::uint8_t* alignedCodes = bytes + AlignedCodesOffset;
    std::memmove(alignedCodes, bytes + CodesOffset, codeCount * sizeof(mach_exception_data_type_t));
    const auto codes = reinterpret_cast<mach_exception_data_type_t*>(alignedCodes);
    const kern_return_t result = context->callback(
        readAt<mach_port_t>(bytes, TaskPortOffset), readAt<mach_port_t>(bytes, ThreadPortOffset),
        readAt<exception_type_t>(bytes, ExceptionTypeOffset), codes, codeCount, context->callback_context);
    exception_server_reply(request, result);
}

} // namespace

void* exception_server_thread(void* argument) {
    auto* context = static_cast<rdcrash_exception_server_context*>(argument);
    // Whatever its creator blocked (a fork handler may run with signals blocked), a fault here must be reported.
    rdcrash_signal_unblock_synchronous_signals();
    vm_size_t bufferSize = roundToPages(MinimumRequestSize);
    vm_address_t buffer = 0;
    kern_return_t allocated = vm_allocate(mach_task_self(), &buffer, bufferSize, VM_FLAGS_ANYWHERE);
    if (allocated != KERN_SUCCESS) {
        std::fprintf(stderr, "Unexpected error in vm_allocate(): %x\n", allocated);
        return nullptr;
    }
    for (;;) {
        auto* request = reinterpret_cast<mach_msg_header_t*>(buffer);
        request->msgh_local_port = context->port_set;
        request->msgh_size = static_cast<mach_msg_size_t>(bufferSize);
        const mach_msg_return_t received =
            mach_msg(request, MACH_RCV_MSG | MACH_RCV_LARGE, 0, static_cast<mach_msg_size_t>(bufferSize),
                     context->port_set, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
        if (received == MACH_RCV_TOO_LARGE) {
            const vm_size_t needed = roundToPages(request->msgh_size);
            vm_deallocate(mach_task_self(), buffer, bufferSize);
            bufferSize = needed;
            allocated = vm_allocate(mach_task_self(), &buffer, bufferSize, VM_FLAGS_ANYWHERE);
            if (allocated != KERN_SUCCESS) {
                std::fprintf(stderr, "Unexpected error in vm_allocate(): 0x%x\n", allocated);
                return nullptr;
            }
            continue;
        }
        if (received != MACH_MSG_SUCCESS) {
            continue;
        }
        if (request->msgh_local_port == context->notify_port) {
            if (request->msgh_id == MACH_NOTIFY_NO_SENDERS) {
                continue;
            }
            if (request->msgh_id == RDCrashMachServerStopId &&
                context->server_should_stop.load(std::memory_order_acquire)) {
                pthread_mutex_lock(&context->lock);
                context->server_stopped = true;
                pthread_cond_signal(&context->server_cond);
                pthread_mutex_unlock(&context->lock);
                vm_deallocate(mach_task_self(), buffer, bufferSize);
                return nullptr;
            }
        }
        handleRequest(context, request);
    }
}
