/*
 * Exercises Mach messages between ports: exception requests and replies, port sets, ports
 * inherited over a fork, size limits, notifications and refused sends. Tests create their ports as
 * Port objects, send with sendHeader or a direct mach_msg call, and take messages out with
 * receive, which hands back the raw buffer. Fields past the header are read by byte offset, which
 * pins the layout of the message itself. A raise blocks until it is answered, so a second thread
 * plays the other side and is joined before its results are used. To show that nothing was queued,
 * a test receives with EmptyWait and expects a timeout.
 */
#include "Platform/Mach/Mach.h"
#include "Support/ForkedChild.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Holds one receive right for the length of a test. Send rights that a test inserts share the same
// name, so the destructor has to deal with those too.
class Port {
public:
    Port() { EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_name), KERN_SUCCESS); }
    // Dropping the receive right ends the port, and send references still held under the name
    // become dead-name references that would keep the name in use. The second step drops them: a
    // test that inserted one send right and kept it gets dead = 1 and a delta of -1. When nothing
    // is left under the name, the lookup fails and the step is skipped.
    ~Port() {
        mach_port_mod_refs(mach_task_self(), m_name, MACH_PORT_RIGHT_RECEIVE, -1);
        mach_port_urefs_t dead = 0;
        if (mach_port_get_refs(mach_task_self(), m_name, MACH_PORT_RIGHT_DEAD_NAME, &dead) == KERN_SUCCESS &&
            dead > 0) {
            // The count is unsigned, so it is cast before it is negated into the signed delta.
            mach_port_mod_refs(mach_task_self(), m_name, MACH_PORT_RIGHT_DEAD_NAME, -static_cast<int>(dead));
        }
    }
    mach_port_t name() const { return m_name; }

private:
    mach_port_t m_name = MACH_PORT_NULL;
};

// The bytes are the whole receive buffer at the size the caller asked for, not cut to the message,
// so bytes.size() doesn't tell how much arrived.
struct Received {
    mach_msg_return_t result;
    std::vector<std::uint8_t> bytes;
    // Needs at least a header's worth of bytes. After a failed receive, look at the result first;
    // the MACH_RCV_LARGE test reads the header of a message that did not fit.
    mach_msg_header_t header() const {
        mach_msg_header_t header;
        std::memcpy(&header, bytes.data(), sizeof header);
        return header;
    }
};

// Waits long for a message that should come; an empty queue is checked with a short wait.
constexpr mach_msg_timeout_t ArrivalWait = 5000;
// In milliseconds, and spent in full each time a queue is empty as expected, so it is kept short.
constexpr mach_msg_timeout_t EmptyWait = 20;

// The extra options replace the default instead of adding to it. A caller that passes its own must
// repeat MACH_RCV_TIMEOUT, or the timeout is ignored and an empty queue blocks the test.
Received receive(mach_port_t name, mach_msg_size_t size = 4096, mach_msg_option_t extra = MACH_RCV_TIMEOUT,
                 mach_msg_timeout_t timeout = ArrivalWait) {
    std::vector<std::uint8_t> buffer(size);
    const mach_msg_return_t result = mach_msg(reinterpret_cast<mach_msg_header_t*>(buffer.data()),
                                              MACH_RCV_MSG | extra, 0, size, name, timeout, MACH_PORT_NULL);
    return {result, buffer};
}

// Sends a message that is only a header. The bits carry two dispositions, one for the destination
// and one for the reply port, and they decide which rights the sender must already hold: MAKE_SEND
// works from the receive right, COPY_SEND needs an existing send right. No send timeout is asked
// for, so the zero passed for it sets no limit.
mach_msg_return_t sendHeader(mach_port_t destination, mach_msg_bits_t bits, mach_port_t reply, mach_msg_id_t id) {
    mach_msg_header_t header{};
    header.msgh_bits = bits;
    header.msgh_size = sizeof header;
    header.msgh_remote_port = destination;
    header.msgh_local_port = reply;
    header.msgh_id = id;
    return mach_msg(&header, MACH_SEND_MSG, sizeof header, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
}

// Copies with memcpy because the wire format packs fields without regard to their natural
// alignment: the 64-bit codes sit at offsets 68 and 76, neither a multiple of 8. The caller must
// keep offset plus the size of Value within the buffer.
template <typename Value>
Value at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    Value value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(MachMessages, ExceptionRequestArrivesWithTheWireLayoutAndItsReplyConsumesTheSendOnceRight) {
    Port server;
    const task_t task = mach_task_self();
    ASSERT_EQ(mach_port_insert_right(task, server.name(), server.name(), MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    const thread_t thread = mach_thread_self();
    std::vector<std::uint8_t> request;
    mach_port_t replyPort = MACH_PORT_NULL;
    // The raise below returns only once a reply comes, so the receive and the reply need a thread
    // of their own. It fills request and replyPort without a lock; they are read only after the
    // join.
    std::thread answerer([&] {
        Received received = receive(server.name());
        ASSERT_EQ(received.result, MACH_MSG_SUCCESS);
        request = received.bytes;
        const mach_msg_header_t header = received.header();
        // In a received header the remote port is the reply right, here the send-once right made
        // by the raiser.
        replyPort = header.msgh_remote_port;
        EXPECT_EQ(mach_exception_reply(&header, KERN_PROTECTION_FAILURE), MACH_MSG_SUCCESS);
    });
    // The second code doesn't fit in 32 bits, so a layout that narrowed the codes would fail the
    // check at offset 76.
    const mach_exception_data_type_t codes[2] = {KERN_INVALID_ADDRESS, 0x1122334455667788};
    // The raise returns the very code that the answerer put in its reply.
    EXPECT_EQ(mach_exception_raise(server.name(), thread, task, EXC_BAD_ACCESS, codes, 2), KERN_PROTECTION_FAILURE);
    answerer.join();
    // The raiser has destroyed its reply port by now: a send-once right the reply left unused would remain under
    // the port's name as a dead name, so the name is gone only if the reply used the right up.
    mach_port_type_t left = 0;
    EXPECT_EQ(mach_port_type(task, replyPort, &left), KERN_INVALID_NAME) << "rights left: " << left;

    // If the answerer's receive failed, request is still empty; stopping here keeps the offset
    // reads below within bounds. 92 is the 84-byte message plus its 8-byte trailer.
    ASSERT_GE(request.size(), 92U);
    const mach_msg_header_t header = [&] {
        mach_msg_header_t value;
        std::memcpy(&value, request.data(), sizeof value);
        return value;
    }();
    // The receiver sees the reply port as remote, with a send-once right, and the port the message
    // came to as local, reached through a send right. The complex bit marks that the body carries
    // port descriptors.
    EXPECT_EQ(header.msgh_bits, MACH_MSGH_BITS_COMPLEX |
                                    MACH_MSGH_BITS(MACH_MSG_TYPE_PORT_SEND_ONCE, MACH_MSG_TYPE_PORT_SEND));
    EXPECT_EQ(header.msgh_size, 84U);
    EXPECT_EQ(header.msgh_local_port, server.name());
    EXPECT_EQ(header.msgh_id, 2405);
    // The offsets add up from the 24-byte header: descriptor count at 24, two 12-byte port
    // descriptors at 28 and 40, the 8-byte NDR record at 52, exception type at 60, code count at
    // 64 and two 8-byte codes at 68 and 76. That ends at 84, the msgh_size checked above.
    EXPECT_EQ(at<std::uint32_t>(request, 24), 2U);
    EXPECT_EQ(at<mach_port_t>(request, 28), thread);
    EXPECT_EQ(at<mach_port_t>(request, 40), task);
    EXPECT_EQ(std::memcmp(request.data() + 52, &NDR_record, 8), 0);
    EXPECT_EQ(at<std::int32_t>(request, 60), EXC_BAD_ACCESS);
    EXPECT_EQ(at<std::uint32_t>(request, 64), 2U);
    EXPECT_EQ(at<std::int64_t>(request, 68), KERN_INVALID_ADDRESS);
    EXPECT_EQ(at<std::int64_t>(request, 76), 0x1122334455667788);
    // The receive trailer follows the message.
    EXPECT_EQ(at<std::uint32_t>(request, 84), 0U);
    EXPECT_EQ(at<std::uint32_t>(request, 88), 8U);
    mach_port_deallocate(task, thread);
}

// A thread that handles an exception request and raises one of its own to the port the request came through (an
// exception server's own fault) would wait for an answer only it could give: that raise fails at once and sends
// nothing, and the request it handles is answered as usual.
TEST(MachMessages, AThreadHandlingAnExceptionFailsAtOnceToRaiseOneThroughTheSamePort) {
    Port server;
    const task_t task = mach_task_self();
    ASSERT_EQ(mach_port_insert_right(task, server.name(), server.name(), MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    const mach_exception_data_type_t codes[2] = {KERN_INVALID_ADDRESS, 0};
    std::thread raiser([&] {
        const thread_t thread = mach_thread_self();
        EXPECT_EQ(mach_exception_raise(server.name(), thread, task, EXC_BAD_ACCESS, codes, 2), KERN_SUCCESS);
        mach_port_deallocate(task, thread);
    });
    // Taking the request makes this thread its handler, while the raiser stays blocked until the
    // reply further down.
    const Received request = receive(server.name());
    ASSERT_EQ(request.result, MACH_MSG_SUCCESS);

    const thread_t thread = mach_thread_self();
    EXPECT_EQ(mach_exception_raise(server.name(), thread, task, EXC_BAD_INSTRUCTION, codes, 2),
              MACH_SEND_INVALID_DEST);
    // The reply must come before the join, since the raiser can't finish without it.
    const mach_msg_header_t header = request.header();
    EXPECT_EQ(mach_exception_reply(&header, KERN_SUCCESS), MACH_MSG_SUCCESS);
    raiser.join();
    // The refused raise must not have left a request in the queue.
    EXPECT_EQ(receive(server.name(), 4096, MACH_RCV_TIMEOUT, EmptyWait).result, MACH_RCV_TIMED_OUT);
    mach_port_deallocate(task, thread);
}

TEST(MachMessages, PortSetDeliversTheOldestMessageAndNamesTheMemberItCameTo) {
    const task_t task = mach_task_self();
    Port first;
    Port second;
    mach_port_t set = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_allocate(task, MACH_PORT_RIGHT_PORT_SET, &set), KERN_SUCCESS);
    ASSERT_EQ(mach_port_move_member(task, first.name(), set), KERN_SUCCESS);
    ASSERT_EQ(mach_port_move_member(task, second.name(), set), KERN_SUCCESS);
    const mach_msg_bits_t makeSend = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0);
    // The port that joined the set last is sent to first, so delivery in order of joining would
    // give id 2 before id 1 and fail. Both sends make their send right from the receive right, so
    // none has to be inserted beforehand.
    ASSERT_EQ(sendHeader(second.name(), makeSend, MACH_PORT_NULL, 1), MACH_MSG_SUCCESS);
    ASSERT_EQ(sendHeader(first.name(), makeSend, MACH_PORT_NULL, 2), MACH_MSG_SUCCESS);
    for (const auto& [id, member] : {std::pair{1, second.name()}, std::pair{2, first.name()}}) {
        const Received received = receive(set);
        ASSERT_EQ(received.result, MACH_MSG_SUCCESS);
        EXPECT_EQ(received.header().msgh_id, id);
        EXPECT_EQ(received.header().msgh_local_port, member);
    }
    EXPECT_EQ(receive(set, 4096, MACH_RCV_TIMEOUT, EmptyWait).result, MACH_RCV_TIMED_OUT);
    EXPECT_EQ(mach_port_mod_refs(task, set, MACH_PORT_RIGHT_PORT_SET, -1), KERN_SUCCESS);
}

// A forked child has copies of its parent's receive rights but none of the threads that received on them: sends to
// such a right fail there until the child receives on it, directly or through a set, whenever the right joins it.
TEST(MachMessages, AForkedChildServesAnInheritedPortThroughTheSetItReceivesOn) {
    const task_t task = mach_task_self();
    Port unserved;
    Port joinsLater;
    Port leaves;
    // The child sends with COPY_SEND, which needs a send right to exist already. Inserting it
    // before the fork means that a refused send there isn't due to a missing right.
    for (const Port* port : {&unserved, &joinsLater, &leaves}) {
        ASSERT_EQ(mach_port_insert_right(task, port->name(), port->name(), MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    }
    mach_port_t set = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_allocate(task, MACH_PORT_RIGHT_PORT_SET, &set), KERN_SUCCESS);
    // The child reports each outcome as 1 or 0 in a line of text, and the parent does the
    // asserting.
    const ForkedChildResult result = runInForkedChild([&](int descriptor) {
        const auto sendTo = [](const Port& port) {
            return sendHeader(port.name(), MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), MACH_PORT_NULL, 7);
        };
        std::string report = "unserved " + std::to_string(sendTo(unserved) == MACH_SEND_INVALID_DEST);
        // This port is a member before the first receive on the set, while joinsLater is added
        // only after it, so both orders are covered.
        mach_port_move_member(task, leaves.name(), set);
        // The set is the parent's too: a receive here, even one that finds nothing, makes this process its receiver.
        report += ", waited " + std::to_string(receive(set, 256, MACH_RCV_TIMEOUT, 0).result == MACH_RCV_TIMED_OUT);
        mach_port_move_member(task, joinsLater.name(), set);
        // Taken out again before it is sent to: having been served once through the set is enough
        // for the send to work.
        mach_port_move_member(task, leaves.name(), MACH_PORT_NULL);
        // The receive runs only if the send worked, and its zero timeout polls without waiting.
        report += ", joined " + std::to_string(sendTo(joinsLater) == MACH_MSG_SUCCESS &&
                                               receive(set, 256, MACH_RCV_TIMEOUT, 0).header().msgh_local_port ==
                                                   joinsLater.name());
        report += ", left " + std::to_string(sendTo(leaves) == MACH_MSG_SUCCESS);
        [[maybe_unused]] const ssize_t written = write(descriptor, report.data(), report.size());
    });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(result.report, "unserved 1, waited 1, joined 1, left 1");
    EXPECT_EQ(mach_port_mod_refs(task, set, MACH_PORT_RIGHT_PORT_SET, -1), KERN_SUCCESS);
}

// Two equal messages are queued, one for each behavior. The first is refused at 256 bytes but
// kept, then taken whole; the second is refused at 256 bytes and lost, so the last receive finds
// nothing.
TEST(MachMessages, TooLargeMessageStaysQueuedUnderReceiveLargeAndIsDroppedWithoutIt) {
    Port port;
    std::vector<std::uint8_t> big(600);
    auto* header = reinterpret_cast<mach_msg_header_t*>(big.data());
    header->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0);
    header->msgh_size = 600;
    header->msgh_remote_port = port.name();
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(mach_msg(header, MACH_SEND_MSG, 600, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL), MACH_MSG_SUCCESS);
    }
    const Received large = receive(port.name(), 256, MACH_RCV_TIMEOUT | MACH_RCV_LARGE);
    EXPECT_EQ(large.result, MACH_RCV_TOO_LARGE);
    // The reported size includes the trailer, 600 + 8 = 608, which is exactly the buffer that the
    // next receive offers.
    EXPECT_EQ(large.header().msgh_size, 608U);
    EXPECT_EQ(receive(port.name(), 608).result, MACH_MSG_SUCCESS);
    EXPECT_EQ(receive(port.name(), 256).result, MACH_RCV_TOO_LARGE);
    EXPECT_EQ(receive(port.name(), 4096, MACH_RCV_TIMEOUT, EmptyWait).result, MACH_RCV_TIMED_OUT);
    EXPECT_EQ(mach_msg(header, MACH_SEND_MSG, 9000, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL), MACH_SEND_TOO_LARGE);
}

TEST(MachMessages, NotificationsTellOfTheLastSenderAndOfAnUnusedSendOnceRight) {
    const task_t task = mach_task_self();
    Port watched;
    Port notify;
    ASSERT_EQ(mach_port_insert_right(task, watched.name(), watched.name(), MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    // Starts as a value other than the expected one, so the check below shows that the call wrote
    // it.
    mach_port_t previous = MACH_PORT_DEAD;
    ASSERT_EQ(mach_port_request_notification(task, watched.name(), MACH_NOTIFY_NO_SENDERS, 1, notify.name(),
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    EXPECT_EQ(previous, MACH_PORT_NULL);
    EXPECT_EQ(receive(notify.name(), 4096, MACH_RCV_TIMEOUT, EmptyWait).result, MACH_RCV_TIMED_OUT);
    // Drops the only send right, which sets off the notification; the empty check before it shows
    // that none came while the right existed.
    ASSERT_EQ(mach_port_deallocate(task, watched.name()), KERN_SUCCESS);
    const Received noSenders = receive(notify.name());
    ASSERT_EQ(noSenders.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(noSenders.header().msgh_id, MACH_NOTIFY_NO_SENDERS);
    // After the 24-byte header and the 8-byte NDR record comes the make-send count, 1 for the
    // single right inserted above.
    EXPECT_EQ(at<std::uint32_t>(noSenders.bytes, 32), 1U);

    // A request whose reply right is dropped unanswered.
    ASSERT_EQ(sendHeader(watched.name(), MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE),
                         notify.name(), 7),
              MACH_MSG_SUCCESS);
    const Received request = receive(watched.name());
    ASSERT_EQ(request.result, MACH_MSG_SUCCESS);
    // The remote port of the received request is the send-once right to notify. Dropping it
    // instead of replying is what produces the message below.
    EXPECT_EQ(mach_port_deallocate(task, request.header().msgh_remote_port), KERN_SUCCESS);
    const Received sendOnce = receive(notify.name());
    ASSERT_EQ(sendOnce.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(sendOnce.header().msgh_id, MACH_NOTIFY_SEND_ONCE);
}

// The port has only its receive right. COPY_SEND therefore has nothing to copy, and MOVE_SEND_ONCE
// has nothing to move; in that case the destination itself is valid, so the error names the reply.
// The receive after them checks that no refused send was queued.
TEST(MachMessages, SendsWithoutTheNamedRightsFail) {
    Port port;
    EXPECT_EQ(sendHeader(port.name(), MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), MACH_PORT_NULL, 1),
              MACH_SEND_INVALID_DEST);
    EXPECT_EQ(sendHeader(MACH_PORT_NULL, MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), MACH_PORT_NULL, 1),
              MACH_SEND_INVALID_DEST);
    EXPECT_EQ(sendHeader(port.name(), MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, MACH_MSG_TYPE_MOVE_SEND_ONCE),
                         port.name(), 1),
              MACH_SEND_INVALID_REPLY);
    EXPECT_EQ(receive(port.name(), 4096, MACH_RCV_TIMEOUT, EmptyWait).result, MACH_RCV_TIMED_OUT);
    EXPECT_EQ(receive(MACH_PORT_NULL, 4096).result, MACH_RCV_INVALID_NAME);
}

} // namespace
