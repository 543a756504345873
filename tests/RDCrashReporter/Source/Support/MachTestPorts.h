#pragma once

#include "Platform/Mach/Mach.h"

#include <cstdint>
#include <cstring>
#include <vector>

// A receive right with one send right, destroyed with the object.
class TestReceivePort {
public:
    TestReceivePort();
    ~TestReceivePort();
    TestReceivePort(const TestReceivePort&) = delete;
    TestReceivePort& operator=(const TestReceivePort&) = delete;
    mach_port_t name() const { return m_name; }

private:
    mach_port_t m_name = MACH_PORT_NULL;
};

// One received message's bytes, trailer included; empty after a failed or timed-out receive.
std::vector<std::uint8_t> receiveMessage(mach_port_t port, mach_msg_timeout_t timeout);

mach_msg_return_t sendMessage(std::vector<std::uint8_t>& bytes);

// Sends the reply a MIG server sends: the request's reply right, id + 100, NDR record and the code.
void replyToRequest(const std::vector<std::uint8_t>& request, kern_return_t code);

// An exception request with 64-bit codes as the kernel sends it to `destination`, with a send-once reply right
// to `replyPort`; codeCount may disagree with the codes given.
std::vector<std::uint8_t> exceptionRequest(mach_port_t destination, mach_port_t replyPort, exception_type_t type,
                                           const std::vector<std::int64_t>& codes, std::uint32_t codeCount);

template <typename Value>
Value valueAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    Value value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}
