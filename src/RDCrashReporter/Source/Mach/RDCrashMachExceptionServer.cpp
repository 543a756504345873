/*
 * Runs a Mach exception server: a heap context with a server port for exceptions, a notify port
 * for control messages and a port set joining them, served by a detached thread. Creation goes
 * step by step under a guard that undoes a partial set-up, and destruction stops the thread before
 * using the same guard to release everything. The context lock covers the state shared with the
 * thread. A process-wide list of servers lets the fork handlers hold these locks across a fork and
 * give each listed server a new thread in the child.
 */
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionServer.h"

#include "RDCrashReporter/Source/Foundation/RDCrashAssertion.h"
#include "RDCrashReporter/Source/Foundation/RDCrashLog.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionServerContext.h"
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

// The thread-state flavour stored with our registration; the behaviour with 64-bit codes never reads it.
constexpr thread_state_flavor_t ServerFlavor = x86_THREAD_STATE64;

// What a set-up has made so far, released in reverse when a later step fails.
class ServerSetUp {
public:
    explicit ServerSetUp(rdcrash_exception_server_context* context) : m_context(context) {}
    // A null context means that release() has passed ownership on, so nothing is undone.
    ~ServerSetUp() {
        if (m_context == nullptr) {
            return;
        }
        // Names that are still null were never allocated and are skipped. A port set and a receive
        // right are different kinds of right, so the kind is chosen by name.
        for (const mach_port_t name : {m_context->port_set, m_context->notify_port, m_context->server_port}) {
            if (name != MACH_PORT_NULL) {
                mach_port_mod_refs(mach_task_self(), name,
                                   name == m_context->port_set ? MACH_PORT_RIGHT_PORT_SET : MACH_PORT_RIGHT_RECEIVE,
                                   -1);
            }
        }
        // The notify port also has a send right, added by openPorts under the same name. Dropping
        // the receive right does not remove that reference.
        if (m_context->notify_port != MACH_PORT_NULL) {
            mach_port_deallocate(mach_task_self(), m_context->notify_port);
        }
        if (m_hasCondition) {
            pthread_cond_destroy(&m_context->server_cond);
        }
        if (m_hasMutex) {
            pthread_mutex_destroy(&m_context->lock);
        }
        // The context was built by placement new in calloc memory, so it needs an explicit
        // destructor call and free, not delete.
        m_context->~rdcrash_exception_server_context();
        std::free(m_context);
    }
    ServerSetUp(const ServerSetUp&) = delete;
    ServerSetUp& operator=(const ServerSetUp&) = delete;

    void mutexMade() { m_hasMutex = true; }
    void conditionMade() { m_hasCondition = true; }
    rdcrash_exception_server_context* release() { return std::exchange(m_context, nullptr); }

private:
    rdcrash_exception_server_context* m_context;
    // These record which pthread objects were initialised, as destroying one that was not is
    // undefined.
    bool m_hasMutex = false;
    bool m_hasCondition = false;
};

// Turns a kernel result into a bool, so that steps can be chained with && and the first failure
// supplies the error.
bool machStep(kern_return_t result, const char* description, std::optional<RDCrashError>* error) {
    if (result != KERN_SUCCESS) {
        rdcrash_populate_mach_error(error, result, description);
        return false;
    }
    return true;
}

// Stops at the first step that fails and leaves the ports made so far in the context, where
// ServerSetUp finds them. The send right on the notify port is the one the destructor later uses
// for its stop message. The no-senders notice for the server port is also directed to the notify
// port, and the port set lets a single receive cover both.
bool openPorts(rdcrash_exception_server_context* context, std::optional<RDCrashError>* error) {
    const task_t task = mach_task_self();
    mach_port_t previous = MACH_PORT_NULL;
    return machStep(mach_port_allocate(task, MACH_PORT_RIGHT_RECEIVE, &context->server_port),
                    "Failed to allocate exception server's port", error) &&
           machStep(mach_port_allocate(task, MACH_PORT_RIGHT_RECEIVE, &context->notify_port),
                    "Failed to allocate exception server's port", error) &&
           machStep(mach_port_insert_right(task, context->notify_port, context->notify_port,
                                           MACH_MSG_TYPE_MAKE_SEND),
                    "Failed to add send right to exception server's port", error) &&
           machStep(mach_port_request_notification(task, context->server_port, MACH_NOTIFY_NO_SENDERS, 0,
                                                   context->notify_port, MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
                    "Failed to request MACH_NOTIFY_NO_SENDERS on the exception server's port", error) &&
           machStep(mach_port_allocate(task, MACH_PORT_RIGHT_PORT_SET, &context->port_set),
                    "Failed to allocate exception server's port set", error) &&
           machStep(mach_port_move_member(task, context->server_port, context->port_set),
                    "Failed to add exception server port to port set", error) &&
           machStep(mach_port_move_member(task, context->notify_port, context->port_set),
                    "Failed to add exception server notify port to port set", error);
}

// Used at set-up and again in a forked child. The thread is detached, so it cannot be joined; the
// destructor waits for server_stopped instead.
bool startThread(rdcrash_exception_server_context* context, std::optional<RDCrashError>* error) {
    pthread_attr_t attributes;
    int result = pthread_attr_init(&attributes);
    if (result != 0) {
        rdcrash_populate_posix_error(error, result, "Failed to initialize pthread_attr");
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    result = pthread_create(&thread, &attributes, exception_server_thread, context);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        rdcrash_populate_posix_error(error, result, "Failed to create exception server thread");
        return false;
    }
    // The new thread may already be running here, and serverThread() reads the field under the
    // same lock.
    pthread_mutex_lock(&context->lock);
    context->server_thread = pthread_mach_thread_np(thread);
    pthread_mutex_unlock(&context->lock);
    return true;
}

// The live servers. A child forked without exec has copies of their ports but not their threads, and no send to
// those ports reaches it until a thread of its own receives on them: each server gets a new thread there.
constexpr std::size_t maximumServers = 8;
pthread_mutex_t s_serversLock = PTHREAD_MUTEX_INITIALIZER;
rdcrash_exception_server_context* s_servers[maximumServers];
pthread_once_t s_forkHandlersOnce = PTHREAD_ONCE_INIT;

// Takes the list lock first, then every listed server's lock, so that no other thread holds one at
// the moment of the fork. Otherwise the child would inherit a locked mutex whose owner does not
// exist there.
void lockServersBeforeFork() {
    pthread_mutex_lock(&s_serversLock);
    for (rdcrash_exception_server_context* context : s_servers) {
        if (context != nullptr) {
            pthread_mutex_lock(&context->lock);
        }
    }
}

// The list lock goes last, so the list cannot change while its servers are being unlocked.
void unlockServersInParent() {
    for (rdcrash_exception_server_context* context : s_servers) {
        if (context != nullptr) {
            pthread_mutex_unlock(&context->lock);
        }
    }
    pthread_mutex_unlock(&s_serversLock);
}

// Requests queued before the fork were the parent's threads' and are dropped unanswered; receiving them makes the
// ports this process's. Then the server's thread of this process starts.
void restartServersInChild() {
    for (rdcrash_exception_server_context* context : s_servers) {
        if (context == nullptr) {
            continue;
        }
        // Must come before startThread, which takes this lock itself.
        pthread_mutex_unlock(&context->lock);
        // A server already told to stop gets no new thread.
        if (context->server_should_stop.load(std::memory_order_acquire)) {
            continue;
        }
        alignas(8) std::uint8_t stale[1024];
        auto* message = reinterpret_cast<mach_msg_header_t*>(stale);
        mach_msg_return_t received;
        // The zero timeout makes each receive return at once, so the loop ends when the queue is
        // empty. A message over 1024 bytes is reported as too large but is still removed from the
        // queue, because MACH_RCV_LARGE is not set; the loop therefore goes on.
        do {
            received = mach_msg(message, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof stale, context->port_set, 0,
                                MACH_PORT_NULL);
        } while (received == MACH_MSG_SUCCESS || received == MACH_RCV_TOO_LARGE);
        startThread(context, nullptr);
    }
    pthread_mutex_unlock(&s_serversLock);
}

// Fork handlers cannot be removed once added, hence the pthread_once in listServer; a second
// registration would lock the same mutexes twice.
void registerForForks() {
    pthread_atfork(lockServersBeforeFork, unlockServersInParent, restartServersInChild);
}

void listServer(rdcrash_exception_server_context* context) {
    pthread_once(&s_forkHandlersOnce, registerForForks);
    pthread_mutex_lock(&s_serversLock);
    for (rdcrash_exception_server_context*& slot : s_servers) {
        if (slot == nullptr) {
            slot = context;
            break;
        }
    }
    pthread_mutex_unlock(&s_serversLock);
}

// Once this returns, no fork handler can reach the context through the list. Waiting for the list
// lock also lets a fork in progress finish first.
void unlistServer(const rdcrash_exception_server_context* context) {
    pthread_mutex_lock(&s_serversLock);
    for (rdcrash_exception_server_context*& slot : s_servers) {
        if (slot == context) {
            slot = nullptr;
        }
    }
    pthread_mutex_unlock(&s_serversLock);
}

} // namespace

// Returns a running server, or null with the error filled in. Every early return lets setUp
// release what exists by then.
std::unique_ptr<RDCrashMachExceptionServer>
RDCrashMachExceptionServer::initWithCallBack(RDCrashMachExceptionHandler callback, void* context,
                                             std::optional<RDCrashError>* error) {
    void* memory = std::calloc(1, sizeof(rdcrash_exception_server_context));
    if (memory == nullptr) {
        rdcrash_populate_error(error, RDCrashReporterErrorUnknown, "Failed to allocate the server context",
                               std::nullopt);
        return nullptr;
    }
    auto* serverContext = new (memory) rdcrash_exception_server_context{};
    ServerSetUp setUp(serverContext);
    serverContext->callback = callback;
    serverContext->callback_context = context;
    if (pthread_mutex_init(&serverContext->lock, nullptr) != 0) {
        rdcrash_populate_posix_error(error, errno, "Mutex initialization failed");
        return nullptr;
    }
    setUp.mutexMade();
    if (pthread_cond_init(&serverContext->server_cond, nullptr) != 0) {
        rdcrash_populate_posix_error(error, errno, "Condition initialization failed");
        return nullptr;
    }
    setUp.conditionMade();
    // The thread comes last because setUp must not free a context that a thread is using; after it
    // starts, no step here returns a failure.
    if (!openPorts(serverContext, error) || !startThread(serverContext, error)) {
        return nullptr;
    }
    listServer(serverContext);
    // From here the server object owns the context, and setUp does nothing when it goes out of
    // scope.
    return std::unique_ptr<RDCrashMachExceptionServer>(new RDCrashMachExceptionServer(setUp.release()));
}

RDCrashMachExceptionServer::RDCrashMachExceptionServer(rdcrash_exception_server_context* serverContext)
    : m_serverContext(serverContext) {}

RDCrashMachExceptionServer::~RDCrashMachExceptionServer() {
    rdcrash_exception_server_context* context = m_serverContext;
    if (context == nullptr) {
        return;
    }
    // Comes first, so that a fork during the shutdown neither locks this context nor restarts its
    // thread.
    unlistServer(context);
    // Set before the message is sent, so the flag is already visible when the message wakes the
    // thread.
    context->server_should_stop.store(true, std::memory_order_release);
    mach_msg_header_t stop{};
    // Copies the send right made in openPorts, which stays in place until the final release. With
    // no local port, no reply is expected.
    stop.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    stop.msgh_size = sizeof stop;
    stop.msgh_remote_port = context->notify_port;
    stop.msgh_local_port = MACH_PORT_NULL;
    stop.msgh_id = RDCrashMachServerStopId;
    const mach_msg_return_t sent =
        mach_msg(&stop, MACH_SEND_MSG, sizeof stop, 0, MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    // Without the message the thread may still be using the context, so it is not released.
    if (sent != MACH_MSG_SUCCESS) {
        rdcrash_log("Unexpected error sending termination message to background thread: %d", sent);
        return;
    }
    pthread_mutex_lock(&context->lock);
    // The flag is tested under the lock before waiting, so a stop that has already happened is not
    // missed, and a spurious wake-up just waits again.
    while (!context->server_stopped) {
        pthread_cond_wait(&context->server_cond, &context->lock);
    }
    pthread_mutex_unlock(&context->lock);
    // Releasing what the set-up made is exactly the set-up's own undo.
    ServerSetUp release(context);
    release.mutexMade();
    release.conditionMade();
}

thread_t RDCrashMachExceptionServer::serverThread() const {
    if (m_serverContext == nullptr) {
        rdcrash_assertion_failure("No handler registered!");
    }
    pthread_mutex_lock(&m_serverContext->lock);
    const thread_t thread = m_serverContext->server_thread;
    pthread_mutex_unlock(&m_serverContext->lock);
    return thread;
}

// Makes a send right under the same name as the receive right. Each successful call adds one
// reference, which the caller must release.
mach_port_t RDCrashMachExceptionServer::copySendRightForServerAndReturningError(
    std::optional<RDCrashError>* error) const {
    pthread_mutex_lock(&m_serverContext->lock);
    const mach_port_t port = m_serverContext->server_port;
    const kern_return_t result = mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND);
    pthread_mutex_unlock(&m_serverContext->lock);
    if (result != KERN_SUCCESS) {
        rdcrash_populate_mach_error(error, result, "Failed to insert Mach send right");
        return MACH_PORT_NULL;
    }
    return port;
}

// Builds a registration that sends the masked exceptions to this server. It is not installed until
// registerForTask or registerForThread is called on it.
std::shared_ptr<RDCrashMachExceptionPort>
RDCrashMachExceptionServer::exceptionPortWithMask(exception_mask_t mask, std::optional<RDCrashError>* error) const {
    const mach_port_t port = copySendRightForServerAndReturningError(error);
    if (!MACH_PORT_VALID(port)) {
        return nullptr;
    }
    auto registration = std::make_shared<RDCrashMachExceptionPort>(
        port, mask, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, ServerFlavor);
    // The registration holds its own reference now.
    mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_SEND, -1);
    return registration;
}
