/*
 * These tests talk to the exception server as the kernel would, with hand-built request messages
 * sent to its port and replies read back as raw bytes. The fixture starts a server whose callback
 * records what it was given and returns a chosen code, so each test can compare what went in, what
 * the callback saw and what came out. Other tests cover requests that are malformed or oversized,
 * the release of ports on destruction, and the reference held by an exception port.
 */
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionServer.h"

#include "Support/MachTestPorts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace {

constexpr mach_msg_timeout_t ArrivalWait = 5000;
// Used where no message is expected, so a passing test waits all of it; hence much shorter than
// the arrival wait.
constexpr mach_msg_timeout_t EmptyWait = 50;

// Written by the callback on the server's thread and read by the test once the reply has arrived.
// The answer goes the other way and must be set before the request is sent.
struct RecordedRequest {
    std::atomic<int> calls{0};
    task_t task = MACH_PORT_NULL;
    thread_t thread = MACH_PORT_NULL;
    exception_type_t type = 0;
    std::vector<std::int64_t> codes;
    kern_return_t answer = KERN_SUCCESS;
};

kern_return_t recordRequest(task_t task, thread_t thread, exception_type_t type, mach_exception_data_type_t* codes,
                            mach_msg_type_number_t codeCount, void* context) {
    auto* recorded = static_cast<RecordedRequest*>(context);
    recorded->task = task;
    recorded->thread = thread;
    recorded->type = type;
    // Copies the codes so they can be compared after the callback has returned. A count of 0
    // leaves the vector empty.
    recorded->codes.assign(codes, codes + codeCount);
    // Counted last, so whoever sees the new count also sees the fields written before it.
    recorded->calls++;
    return recorded->answer;
}

class MachExceptionServer : public testing::Test {
protected:
    void SetUp() override {
        std::optional<RDCrashError> error;
        m_server = RDCrashMachExceptionServer::initWithCallBack(recordRequest, &m_recorded, &error);
        ASSERT_NE(m_server, nullptr);
        EXPECT_FALSE(error);
        m_serverPort = m_server->copySendRightForServerAndReturningError(&error);
        ASSERT_TRUE(MACH_PORT_VALID(m_serverPort));
    }
    void TearDown() override {
        // Gives back the fixture's own send right. This also works after a test has destroyed the
        // server, as the call releases dead names too.
        mach_port_deallocate(mach_task_self(), m_serverPort);
    }

    // Sends a request and returns the reply's bytes (empty when none came).
    std::vector<std::uint8_t> exchange(std::vector<std::uint8_t> request) {
        EXPECT_EQ(sendMessage(request), MACH_MSG_SUCCESS);
        return receiveMessage(m_replyPort.name(), ArrivalWait);
    }

    // Declared before the server and so destroyed after it, because the server's thread holds a
    // pointer to this record.
    RecordedRequest m_recorded;
    std::unique_ptr<RDCrashMachExceptionServer> m_server;
    mach_port_t m_serverPort = MACH_PORT_NULL;
    TestReceivePort m_replyPort;
};

TEST_F(MachExceptionServer, HandlerSeesTheRequestAndItsCodeComesBackInTheThirtySixByteReply) {
    m_recorded.answer = KERN_PROTECTION_FAILURE;
    const std::vector<std::uint8_t> reply = exchange(
        exceptionRequest(m_serverPort, m_replyPort.name(), EXC_BAD_ACCESS, {1, 0x7fff00001234}, 2));
    // 24 bytes of header, 8 of NDR and a 4-byte return code make 36; the trailer is appended by
    // the kernel on receipt and is not counted in msgh_size.
    ASSERT_EQ(reply.size(), 36U + sizeof(mach_msg_trailer_t));
    const auto header = valueAt<mach_msg_header_t>(reply, 0);
    EXPECT_EQ(header.msgh_size, 36U);
    // MIG numbers a reply 100 above its request.
    EXPECT_EQ(header.msgh_id, 2405 + 100);
    EXPECT_EQ(header.msgh_local_port, m_replyPort.name());
    EXPECT_EQ(std::memcmp(reply.data() + 24, &NDR_record, 8), 0);
    EXPECT_EQ(valueAt<kern_return_t>(reply, 32), KERN_PROTECTION_FAILURE);
    ASSERT_EQ(m_recorded.calls.load(), 1);
    EXPECT_EQ(m_recorded.task, mach_task_self());
    EXPECT_EQ(m_recorded.type, EXC_BAD_ACCESS);
    EXPECT_EQ(m_recorded.codes, (std::vector<std::int64_t>{1, 0x7fff00001234}));
}

TEST_F(MachExceptionServer, MalformedRequestsGetAFailureReplyOrAreDroppedAndTheServerKeepsRunning) {
    // A stop message while no stop was requested is a 24-byte request: too short.
    std::vector<std::uint8_t> shortRequest(sizeof(mach_msg_header_t));
    mach_msg_header_t header{};
    header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    header.msgh_size = sizeof header;
    header.msgh_remote_port = m_serverPort;
    header.msgh_local_port = m_replyPort.name();
    header.msgh_id = static_cast<mach_msg_id_t>(0xdeadbeef);
    std::memcpy(shortRequest.data(), &header, sizeof header);
    std::vector<std::uint8_t> reply = exchange(shortRequest);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(valueAt<mach_msg_header_t>(reply, 0).msgh_id, static_cast<mach_msg_id_t>(0xdeadbeef) + 100);
    EXPECT_EQ(valueAt<kern_return_t>(reply, 32), KERN_FAILURE);

    // Code counts that do not fit the message, one near 2^32 that a 32-bit bound would wrap: dropped unanswered,
    // so the reply right dies and its port learns no reply comes.
    for (const std::uint32_t count : {3U, 0x20000000U, 0xffffffffU}) {
        // Two codes are really sent, so 3 claims 8 bytes too many. 0x20000000 codes of 8 bytes are
        // exactly 2^32 bytes, which in 32 bits would become 0 and seem to fit.
        SCOPED_TRACE(count);
        reply = exchange(exceptionRequest(m_serverPort, m_replyPort.name(), EXC_BAD_ACCESS, {1, 2}, count));
        ASSERT_FALSE(reply.empty());
        // The kernel sends this notification when a send-once right is destroyed unused, which
        // tells a dropped request from one still being handled.
        EXPECT_EQ(valueAt<mach_msg_header_t>(reply, 0).msgh_id, MACH_NOTIFY_SEND_ONCE);
    }
    // Neither the short request nor the bad counts may reach the callback.
    EXPECT_EQ(m_recorded.calls.load(), 0);

    // No codes at all is a valid request, and its answer also shows that the server survived the
    // four bad ones.
    reply = exchange(exceptionRequest(m_serverPort, m_replyPort.name(), EXC_ARITHMETIC, {}, 0));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(valueAt<kern_return_t>(reply, 32), KERN_SUCCESS);
    EXPECT_EQ(m_recorded.calls.load(), 1);
    EXPECT_TRUE(m_recorded.codes.empty());
}

TEST_F(MachExceptionServer, RequestLargerThanItsBufferIsReceivedAgainIntoALargerOne) {
    std::vector<std::int64_t> codes(600);
    for (std::size_t index = 0; index < codes.size(); index++) {
        // Each value sits above the low 32 bits, so a truncated code would turn into 0, and all
        // differ, so a misplaced one is noticed. 600 of them take 4800 bytes.
        codes[index] = static_cast<std::int64_t>(index) << 33;
    }
    const std::vector<std::uint8_t> reply =
        exchange(exceptionRequest(m_serverPort, m_replyPort.name(), EXC_SOFTWARE, codes, 600));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(valueAt<kern_return_t>(reply, 32), KERN_SUCCESS);
    EXPECT_EQ(m_recorded.codes, codes);
}

TEST_F(MachExceptionServer, DestructionStopsTheThreadAndReleasesItsPorts) {
    EXPECT_TRUE(MACH_PORT_VALID(m_server->serverThread()));
    mach_port_type_t type = 0;
    ASSERT_EQ(mach_port_type(mach_task_self(), m_serverPort, &type), KERN_SUCCESS);
    // The server's receive right and the test's send right share one name in this task, so both
    // type bits are set.
    EXPECT_EQ(type, MACH_PORT_TYPE_RECEIVE | MACH_PORT_TYPE_SEND);
    // The checks follow at once, so the receive right must be gone by the time destruction
    // returns.
    m_server.reset();
    // Only our send right is left, now a dead name.
    ASSERT_EQ(mach_port_type(mach_task_self(), m_serverPort, &type), KERN_SUCCESS);
    EXPECT_EQ(type, MACH_PORT_TYPE_DEAD_NAME);
    std::vector<std::uint8_t> request = exceptionRequest(m_serverPort, m_replyPort.name(), EXC_BAD_ACCESS, {}, 0);
    EXPECT_EQ(sendMessage(request), MACH_SEND_INVALID_DEST);
    EXPECT_TRUE(receiveMessage(m_replyPort.name(), EmptyWait).empty());
}

TEST_F(MachExceptionServer, ExceptionPortHoldsItsOwnSendRightWithSixtyFourBitCodes) {
    std::optional<RDCrashError> error;
    mach_port_urefs_t before = 0;
    ASSERT_EQ(mach_port_get_refs(mach_task_self(), m_serverPort, MACH_PORT_RIGHT_SEND, &before), KERN_SUCCESS);
    auto port = m_server->exceptionPortWithMask(EXC_MASK_BAD_ACCESS | EXC_MASK_ARITHMETIC, &error);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->server_port(), m_serverPort);
    EXPECT_EQ(port->mask(), EXC_MASK_BAD_ACCESS | EXC_MASK_ARITHMETIC);
    // MACH_EXCEPTION_CODES is the top bit, 0x80000000, and EXCEPTION_DEFAULT is 1.
    EXPECT_EQ(port->behavior(), static_cast<exception_behavior_t>(0x80000001));
    EXPECT_EQ(port->flavor(), x86_THREAD_STATE64);
    mach_port_urefs_t with = 0;
    ASSERT_EQ(mach_port_get_refs(mach_task_self(), m_serverPort, MACH_PORT_RIGHT_SEND, &with), KERN_SUCCESS);
    // The port object adds exactly one reference and its destruction takes back that one, leaving
    // the fixture's right usable.
    EXPECT_EQ(with, before + 1);
    port.reset();
    mach_port_urefs_t after = 0;
    ASSERT_EQ(mach_port_get_refs(mach_task_self(), m_serverPort, MACH_PORT_RIGHT_SEND, &after), KERN_SUCCESS);
    EXPECT_EQ(after, before);
}

} // namespace
