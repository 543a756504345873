/*
 * Builds, sends and receives raw Mach messages, so that a test can play both sides of an exception
 * exchange. exceptionRequest lays out the bytes, sendMessage queues them, receiveMessage takes
 * them off a port, and replyToRequest answers from the request's own header. Requests travel as
 * byte vectors, so a test can alter one before sending it.
 */
#include "Support/MachTestPorts.h"

#include <gtest/gtest.h>

TestReceivePort::TestReceivePort() {
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_name), KERN_SUCCESS);
    EXPECT_EQ(mach_port_insert_right(mach_task_self(), m_name, m_name, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
}

// Dropping the receive right destroys the port and turns the send right under the same name into a
// dead name. Those references must go too, or the name would stay in the task's port table.
TestReceivePort::~TestReceivePort() {
    mach_port_mod_refs(mach_task_self(), m_name, MACH_PORT_RIGHT_RECEIVE, -1);
    mach_port_urefs_t dead = 0;
    if (mach_port_get_refs(mach_task_self(), m_name, MACH_PORT_RIGHT_DEAD_NAME, &dead) == KERN_SUCCESS && dead > 0) {
        mach_port_mod_refs(mach_task_self(), m_name, MACH_PORT_RIGHT_DEAD_NAME, -static_cast<int>(dead));
    }
}

std::vector<std::uint8_t> receiveMessage(mach_port_t port, mach_msg_timeout_t timeout) {
    std::vector<std::uint8_t> buffer(8192);
    auto* header = reinterpret_cast<mach_msg_header_t*>(buffer.data());
    if (mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, static_cast<mach_msg_size_t>(buffer.size()), port,
                 timeout, MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
        return {};
    }
    // msgh_size leaves out the trailer, so its size is added before the unused rest is cut off.
    buffer.resize(header->msgh_size + sizeof(mach_msg_trailer_t));
    return buffer;
}

mach_msg_return_t sendMessage(std::vector<std::uint8_t>& bytes) {
    return mach_msg(reinterpret_cast<mach_msg_header_t*>(bytes.data()), MACH_SEND_MSG,
                    static_cast<mach_msg_size_t>(bytes.size()), 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
}

void replyToRequest(const std::vector<std::uint8_t>& request, kern_return_t code) {
    mach_exception_reply(reinterpret_cast<const mach_msg_header_t*>(request.data()), code);
}

std::vector<std::uint8_t> exceptionRequest(mach_port_t destination, mach_port_t replyPort, exception_type_t type,
                                           const std::vector<std::int64_t>& codes, std::uint32_t codeCount) {
    // The fixed part is 24 (header) + 4 (body) + 2 * 12 (descriptors) + 8 (NDR) + 4 (type) + 4
    // (count) = 68 bytes; two codes make 84. The size follows the codes given, not codeCount.
    std::vector<std::uint8_t> bytes(68 + codes.size() * 8);
    mach_msg_header_t header{};
    // The send-once right is made from a receive right, so this task must hold the one for
    // replyPort. Without the complex bit the two descriptors would arrive as plain bytes.
    header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) | MACH_MSGH_BITS_COMPLEX;
    header.msgh_size = static_cast<mach_msg_size_t>(bytes.size());
    header.msgh_remote_port = destination;
    header.msgh_local_port = replyPort;
    header.msgh_id = 2405;
    std::memcpy(bytes.data(), &header, sizeof header);
    const mach_msg_body_t body{2};
    std::memcpy(bytes.data() + 24, &body, sizeof body);
    const mach_msg_port_descriptor_t thread{MACH_PORT_NULL, 0, 0, 0, MACH_MSG_PORT_DESCRIPTOR};
    std::memcpy(bytes.data() + 28, &thread, sizeof thread);
    const mach_msg_port_descriptor_t task{mach_task_self(), 0, 0, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_PORT_DESCRIPTOR};
    std::memcpy(bytes.data() + 40, &task, sizeof task);
    std::memcpy(bytes.data() + 52, &NDR_record, sizeof NDR_record);
    std::memcpy(bytes.data() + 60, &type, sizeof type);
    std::memcpy(bytes.data() + 64, &codeCount, sizeof codeCount);
    if (!codes.empty()) {
        std::memcpy(bytes.data() + 68, codes.data(), codes.size() * 8);
    }
    return bytes;
}
