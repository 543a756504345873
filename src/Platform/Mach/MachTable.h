#pragma once

// The port table behind Mach.h, shared by its source files. RUNS-DURING-CRASH: fixed storage only; every routine
// taking an Entry* runs with the table lock held (TableLock).

#include "Platform/Mach/Mach.h"

#include <atomic>
#include <cstdint>

#include <signal.h>
#include <ucontext.h>

namespace machlayer {

inline constexpr int EntryCount = 512;
inline constexpr int MessageSlotCount = 32;
// The largest message with its trailer; bigger sends fail with MACH_SEND_TOO_LARGE.
inline constexpr std::uint32_t MessageCapacity = 8192;
inline constexpr std::uint32_t TrailerSize = sizeof(mach_msg_trailer_t);

enum class Kind : std::uint8_t { Free, Port, PortSet, Task, Thread };

struct ExceptionSlot {
    mach_port_t port;
    exception_behavior_t behavior;
    thread_state_flavor_t flavor;
};

struct Entry {
    Kind kind;
    std::uint8_t generation;
    bool receive;
    // The receive right was destroyed: the remaining user references are dead-name references.
    bool dead;
    std::uint32_t sendUser;
    std::uint32_t sendOnceUser;
    std::uint32_t deadUser;
    // Rights held by the kernel side: exception slots and messages in transit.
    std::uint32_t sendKernel;
    std::uint32_t sendOnceKernel;
    std::uint32_t makeSendCount;
    mach_port_t memberOf;
    mach_port_t noSendersNotify;
    int head;
    int tail;
    // Futex word bumped whenever a message arrives for this port or set, or the port dies.
    std::atomic<std::uint32_t> arrivals;
    pthread_t thread;
    pid_t kernelId;
    // The fork generation in which this process made the receive right or last received on it (or, for a port, on
    // the set it then left).
    std::uint32_t receiverFork;
    // How many threads wait in a receive on this port or set now.
    std::uint32_t waitingReceivers;
    // A thread's: the port or set through which it took an exception request, until it receives there again.
    mach_port_t servingExceptionOn;
    const ucontext_t* faultContext;
    ExceptionSlot exceptionPorts[EXC_TYPES_COUNT];
};

struct MessageSlot {
    bool used;
    int next;
    std::uint64_t sequence;
    std::uint32_t size;
    alignas(8) std::uint8_t bytes[MessageCapacity];
};

// Blocks every signal and takes the table's spin lock; both are undone on destruction.
class TableLock {
public:
    TableLock();
    ~TableLock();
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    sigset_t m_previousMask;
};

Entry* entryAt(int index);
mach_port_t nameOf(const Entry* entry);
// The entry a name denotes, or nothing for MACH_PORT_NULL, MACH_PORT_DEAD, stale and free names.
Entry* lookup(mach_port_t name);
Entry* allocateEntry(Kind kind);
// Frees a port entry that no right, user or kernel, refers to any more.
void releaseIfUnused(Entry* entry);
Entry* taskEntry();
// The entry of a thread of this process, made on first use; nothing when the table is full.
Entry* threadEntry(pthread_t thread);
// The calling thread's entry, which also learns the thread's kernel id.
Entry* currentThreadEntry();

// Whether a thread of this process receives on the port, whatever forks it came through. A child has copies of its
// parent's receive rights but none of the threads that received on them: a right made or received on before the
// last fork has no receiver here until a thread of this process receives on it, and a message sent to it meanwhile
// could wait forever for an answer. Such sends fail as if the right were in another task.
bool hasReceiverHere(const Entry* port);
// Notes a receive on a port or a set by a thread of this process; a set's receiver serves its members.
void noteReceiver(Entry* receiver);
// Whether the calling thread handles an exception request it took through the port (or its set), and no other
// thread waits to receive there: an exception it raises to that port is never answered.
bool servedOnlyByCaller(const Entry* port);
// Exception requests, and their replies at request + 100.
inline constexpr mach_msg_id_t FirstExceptionRequestId = 2401;
inline constexpr mach_msg_id_t LastExceptionRequestId = 2407;
// Makes the port a member of `set` (none for MACH_PORT_NULL). A port served here through its old set stays served.
void moveToSet(Entry* port, mach_port_t set);

// Right bookkeeping.
void dropSendKernel(Entry* port);
void dropSendUser(Entry* port);
void dropSendOnceUser(Entry* port);
void destroyReceive(Entry* port);

// Message queues.
MessageSlot* messageAt(int index);
int allocateMessage();
void freeMessage(int index);
void enqueue(Entry* port, int message);
// Releases the rights a queued message carries and frees it.
void destroyMessage(int message);
// Posts a kernel notification with `id` to the port (a send-once right the kernel held), with one 32-bit word of
// body after the NDR record when hasCount.
void postNotification(Entry* port, mach_msg_id_t id, bool hasCount, std::uint32_t count);
void wake(Entry* entry);

} // namespace machlayer
