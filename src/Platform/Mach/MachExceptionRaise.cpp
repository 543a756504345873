/*
 * Turns an exception into a request message, sends it to a port and waits for the answer.
 * raiseException lays out the body by behavior, turns away a port that just the calling thread
 * could serve, allocates a reply port for the one exchange and decodes what comes back. The C
 * functions choose the behavior and widen 32-bit codes where needed, and mach_exception_reply is
 * the answering side. Messages are built in stack buffers and travel through mach_msg.
 */
#include "Platform/Mach/MachExceptionRaise.h"
#include "Platform/Mach/MachTable.h"

#include <cstdint>
#include <cstring>

namespace machlayer {
namespace {

constexpr mach_msg_id_t RaiseId = FirstExceptionRequestId;
// The behavior is added to the base, so EXCEPTION_STATE_IDENTITY (3) with wide codes goes out as
// 2405 + 2 = 2407, and its reply must come back as 2507.
constexpr mach_msg_id_t CodesRaiseId = 2405;
constexpr std::uint32_t MaxCodes = 2;

// Appends raw bytes to a message being built.
class MessageBuilder {
public:
    // The size starts past the header, which is written last, once the total is known. Keeping
    // within the buffer is up to the user of the builder: raiseException limits codeCount and
    // oldStateCount first.
    explicit MessageBuilder(std::uint8_t* bytes) : m_bytes(bytes) {}
    template <typename Value>
    void put(const Value& value) {
        // Copied bytewise because fields may land unaligned: after two descriptors the first
        // 64-bit code sits at offset 68.
        std::memcpy(m_bytes + m_size, &value, sizeof value);
        m_size += sizeof value;
    }
    void putBytes(const void* bytes, std::uint32_t size) {
        std::memcpy(m_bytes + m_size, bytes, size);
        m_size += size;
    }
    std::uint32_t size() const { return m_size; }

private:
    std::uint8_t* m_bytes;
    std::uint32_t m_size = sizeof(mach_msg_header_t);
};

mach_msg_port_descriptor_t portDescriptor(mach_port_t name) {
    return {name, 0, 0, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_PORT_DESCRIPTOR};
}

} // namespace

kern_return_t raiseException(mach_port_t port, exception_behavior_t behavior, thread_t thread, task_t task,
                             exception_type_t exception, const mach_exception_data_type_t* codes,
                             mach_msg_type_number_t codeCount, thread_state_flavor_t* flavor,
                             const natural_t* oldState, mach_msg_type_number_t oldStateCount, natural_t* newState,
                             mach_msg_type_number_t* newStateCount) {
    const int kind = behavior & ~MACH_EXCEPTION_CODES;
    const bool wideCodes = (behavior & MACH_EXCEPTION_CODES) != 0;
    const bool identity = kind == EXCEPTION_DEFAULT || kind == EXCEPTION_STATE_IDENTITY;
    const bool withState = kind == EXCEPTION_STATE || kind == EXCEPTION_STATE_IDENTITY;
    if (kind < EXCEPTION_DEFAULT || kind > EXCEPTION_STATE_IDENTITY || codeCount > MaxCodes ||
        (withState && oldStateCount > THREAD_STATE_MAX)) {
        return KERN_INVALID_ARGUMENT;
    }
    // Without the state the longest request is 92 bytes: 24 header, 4 body, 24 descriptors, 8 NDR
    // record, 8 type and code count, 16 codes, 8 flavor and state count. The 128 cover that,
    // THREAD_STATE_MAX the rest.
    alignas(8) std::uint8_t request[128 + THREAD_STATE_MAX * sizeof(natural_t)];
    MessageBuilder builder(request);
    if (identity) {
        builder.put(mach_msg_body_t{2});
        builder.put(portDescriptor(thread));
        builder.put(portDescriptor(task));
    }
    builder.put(NDR_record);
    builder.put(exception);
    builder.put(codeCount);
    for (mach_msg_type_number_t index = 0; index < codeCount; index++) {
        if (wideCodes) {
            builder.put(codes[index]);
        } else {
            // Keeps the low 32 bits, so an address of 0x7fff00001000 is sent as 0x1000.
            builder.put(static_cast<exception_data_type_t>(codes[index]));
        }
    }
    if (withState) {
        builder.put(*flavor);
        builder.put(oldStateCount);
        builder.putBytes(oldState, oldStateCount * sizeof(natural_t));
    }

    {
        // The calling thread would wait for an answer only it could give: a fault on an exception server's own
        // thread while it handles an exception ends the process at once, instead of after the reply's time limit.
        TableLock lock;
        // The lock ends with this block, because mach_msg takes it again to send.
        const Entry* destination = lookup(port);
        if (destination != nullptr && destination->receive && servedOnlyByCaller(destination)) {
            return MACH_SEND_INVALID_DEST;
        }
    }
    // A reply port per call keeps the answers of threads that raise at the same time apart.
    mach_port_t replyPort = MACH_PORT_NULL;
    kern_return_t result = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &replyPort);
    if (result != KERN_SUCCESS) {
        return result;
    }
    mach_msg_header_t header{};
    // The destination right is copied, so the port stays usable for a further raise. The send-once
    // right allows a single answer; if the server gives it up unused, a notification comes
    // instead, which is turned into MIG_SERVER_DIED below.
    header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
                       (identity ? MACH_MSGH_BITS_COMPLEX : 0);
    header.msgh_size = builder.size();
    header.msgh_remote_port = port;
    header.msgh_local_port = replyPort;
    header.msgh_id = (wideCodes ? CodesRaiseId : RaiseId) + (kind - EXCEPTION_DEFAULT);
    std::memcpy(request, &header, sizeof header);
    result = mach_msg(reinterpret_cast<mach_msg_header_t*>(request), MACH_SEND_MSG, builder.size(), 0,
                      MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    alignas(8) std::uint8_t reply[64 + THREAD_STATE_MAX * sizeof(natural_t)];
    if (result == MACH_MSG_SUCCESS) {
        result = mach_msg(reinterpret_cast<mach_msg_header_t*>(reply), MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0,
                          sizeof reply, replyPort, ExceptionReplyTimeLimit, MACH_PORT_NULL);
    }
    // Done before the result is looked at, so the port also goes away after a timeout or a failed
    // send. A reply is already in the local buffer by now.
    mach_port_mod_refs(mach_task_self(), replyPort, MACH_PORT_RIGHT_RECEIVE, -1);
    if (result != MACH_MSG_SUCCESS) {
        return result;
    }
    mach_msg_header_t replyHeader;
    std::memcpy(&replyHeader, reply, sizeof replyHeader);
    if (replyHeader.msgh_id == MACH_NOTIFY_SEND_ONCE) {
        return MIG_SERVER_DIED;
    }
    constexpr std::uint32_t codeOffset = sizeof(mach_msg_header_t) + sizeof(NDR_record_t);
    // The code sits at offset 24 + 8 = 32, so a usable reply has at least 36 bytes, the size
    // mach_exception_reply sends.
    if (replyHeader.msgh_id != header.msgh_id + 100 || replyHeader.msgh_size < codeOffset + sizeof(kern_return_t)) {
        return MIG_REPLY_MISMATCH;
    }
    kern_return_t code;
    std::memcpy(&code, reply + codeOffset, sizeof code);
    // A failure code is returned without reading a state. On success the flavor is at 36, the
    // count at 40 and the state from 44.
    if (withState && code == KERN_SUCCESS) {
        mach_msg_type_number_t count = 0;
        if (replyHeader.msgh_size < codeOffset + 12) {
            return MIG_REPLY_MISMATCH;
        }
        std::memcpy(flavor, reply + codeOffset + 4, sizeof *flavor);
        std::memcpy(&count, reply + codeOffset + 8, sizeof count);
        // The count comes from the other side, so it is held against both the caller's room and
        // the bytes received: 42 words need a reply of 44 + 168 = 212 bytes.
        if (count > *newStateCount || replyHeader.msgh_size < codeOffset + 12 + count * sizeof(natural_t)) {
            return MIG_REPLY_MISMATCH;
        }
        std::memcpy(newState, reply + codeOffset + 12, count * sizeof(natural_t));
        *newStateCount = count;
    }
    return code;
}

} // namespace machlayer

using machlayer::raiseException;

namespace {

// The 32-bit codes of the classic RPCs, widened for the one exchange.
struct WideCodes {
    // Copies no more than fits. The callers pass codeCount on unchanged, so a count above 2 is
    // still refused by raiseException.
    WideCodes(const exception_data_type_t* narrow, mach_msg_type_number_t count) {
        for (mach_msg_type_number_t index = 0; index < count && index < 2; index++) {
            codes[index] = narrow[index];
        }
    }
    mach_exception_data_type_t codes[2] = {};
};

} // namespace

extern "C" {

kern_return_t exception_raise(mach_port_t port, thread_t thread, task_t task, exception_type_t exception,
                              const exception_data_type_t* codes, mach_msg_type_number_t codeCount) {
    const WideCodes wide(codes, codeCount);
    return raiseException(port, EXCEPTION_DEFAULT, thread, task, exception, wide.codes, codeCount, nullptr, nullptr, 0,
                          nullptr, nullptr);
}

kern_return_t exception_raise_state(mach_port_t port, exception_type_t exception,
                                    const exception_data_type_t* codes, mach_msg_type_number_t codeCount,
                                    thread_state_flavor_t* flavor, const natural_t* oldState,
                                    mach_msg_type_number_t oldStateCount, natural_t* newState,
                                    mach_msg_type_number_t* newStateCount) {
    const WideCodes wide(codes, codeCount);
    // Thread and task are null because this behavior's message has no port descriptors.
    // *newStateCount is the room in newState on entry and the words received on success.
    return raiseException(port, EXCEPTION_STATE, MACH_PORT_NULL, MACH_PORT_NULL, exception, wide.codes, codeCount,
                          flavor, oldState, oldStateCount, newState, newStateCount);
}

kern_return_t exception_raise_state_identity(mach_port_t port, thread_t thread, task_t task,
                                             exception_type_t exception, const exception_data_type_t* codes,
                                             mach_msg_type_number_t codeCount, thread_state_flavor_t* flavor,
                                             const natural_t* oldState, mach_msg_type_number_t oldStateCount,
                                             natural_t* newState, mach_msg_type_number_t* newStateCount) {
    const WideCodes wide(codes, codeCount);
    return raiseException(port, EXCEPTION_STATE_IDENTITY, thread, task, exception, wide.codes, codeCount, flavor,
                          oldState, oldStateCount, newState, newStateCount);
}

// Carries no state, so it suits requests of the EXCEPTION_DEFAULT kind. For a state behavior, a
// success sent this way is 36 bytes where 44 are needed, and the raiser gets MIG_REPLY_MISMATCH; a
// failure code gets through.
mach_msg_return_t mach_exception_reply(const mach_msg_header_t* request, kern_return_t code) {
    struct {
        mach_msg_header_t header;
        NDR_record_t ndr;
        kern_return_t code;
    } reply{};
    static_assert(sizeof reply == 36);
    // A received request names the raiser's reply port as its remote port, along with the type of
    // right held. The same value works as the disposition that moves the right away with the
    // answer.
    reply.header.msgh_bits = MACH_MSGH_BITS_REMOTE(request->msgh_bits);
    reply.header.msgh_size = sizeof reply;
    reply.header.msgh_remote_port = request->msgh_remote_port;
    reply.header.msgh_local_port = MACH_PORT_NULL;
    reply.header.msgh_voucher_port = 0;
    reply.header.msgh_id = request->msgh_id + 100;
    reply.ndr = NDR_record;
    reply.code = code;
    return mach_msg(&reply.header, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE,
                    MACH_PORT_NULL);
}

kern_return_t mach_exception_raise(mach_port_t port, thread_t thread, task_t task, exception_type_t exception,
                                   const mach_exception_data_type_t* codes, mach_msg_type_number_t codeCount) {
    return raiseException(port, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, thread, task, exception, codes,
                          codeCount, nullptr, nullptr, 0, nullptr, nullptr);
}

} // extern "C"
