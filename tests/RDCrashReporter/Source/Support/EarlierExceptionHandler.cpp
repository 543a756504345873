/*
 * Acts as a Mach exception server inside the process: a port of its own is set for the task's
 * exceptions, and a detached thread loops over receiving, printing, calling back and replying.
 */
#include "Support/EarlierExceptionHandler.h"

#include "Platform/Mach/Mach.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

void registerEarlierExceptionHandler(void (*beforeDeclining)()) {
    mach_port_t port = MACH_PORT_NULL;
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
    // The port needs a send right besides the receive right, since exceptions are delivered by
    // sending to it.
    mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND);
    task_set_exception_ports(mach_task_self(), EXC_MASK_ALL, port, EXCEPTION_DEFAULT, 0);
    std::thread([port, beforeDeclining] {
        for (;;) {
            alignas(8) unsigned char buffer[512];
            auto* request = reinterpret_cast<mach_msg_header_t*>(buffer);
            if (mach_msg(request, MACH_RCV_MSG, 0, sizeof buffer, port, 0, MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
                continue;
            }
            std::int32_t type;
            std::int32_t code;
            // The type follows the header (24 bytes), descriptor count (4), two port descriptors
            // (24) and NDR record (8): 60. The code count at 64 comes before the first code at 68.
            std::memcpy(&type, buffer + 60, sizeof type);
            std::memcpy(&code, buffer + 68, sizeof code);
            char line[64];
            const int length = std::snprintf(line, sizeof line, "earlier %d %d\n", type, code);
            // Written without stdio buffering, so the line is out even if the process dies next.
            ssize_t ignored = write(STDOUT_FILENO, line, static_cast<std::size_t>(length));
            (void)ignored;
            if (beforeDeclining != nullptr) {
                beforeDeclining();
            }
            mach_exception_reply(request, KERN_FAILURE);
        }
    }).detach();
}
