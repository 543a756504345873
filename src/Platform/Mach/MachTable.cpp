/*
 * Holds a fixed table of port, set, task and thread entries and a pool of message slots, guarded
 * by one process-wide spin lock. Names map to entries, and rights are plain counts, split between
 * a user and a kernel side. Dropping a count may end in a notification, which is queued like a
 * message and wakes receivers through a futex; a port with no rights left is freed. Apart from the
 * lock and fork handlers, functions that touch the table rely on the caller holding the lock.
 */
#include "Platform/Mach/MachTable.h"

#include <cstring>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace machlayer {
namespace {

Entry s_entries[EntryCount];
MessageSlot s_messages[MessageSlotCount];
std::uint64_t s_nextSequence = 1;
std::atomic<bool> s_locked{false};
int s_taskIndex = -1;
std::uint32_t s_forkGeneration = 0;

void takeLock(sigset_t* previousMask) {
    sigset_t all;
    sigfillset(&all);
    // Signals are blocked before the lock is tried: a handler that entered the table on the
    // holding thread would wait for itself forever.
    pthread_sigmask(SIG_BLOCK, &all, previousMask);
    while (s_locked.exchange(true, std::memory_order_acquire)) {
        // Holders never wait while holding the lock, so a yield is enough to let one finish.
        sched_yield();
    }
}

void releaseLock(const sigset_t* previousMask) {
    // Unlocking comes first, as restoring the mask can run a pending handler at once, and that
    // handler may need the lock.
    s_locked.store(false, std::memory_order_release);
    pthread_sigmask(SIG_SETMASK, previousMask, nullptr);
}

// The table is held across a fork, so that the child's copy is never one that another thread was changing.
sigset_t s_maskBeforeFork;

void lockBeforeFork() {
    takeLock(&s_maskBeforeFork);
}

void unlockInParent() {
    releaseLock(&s_maskBeforeFork);
}

// The parent's threads that waited to receive are not the child's. Only entries that had one are written: every
// page the child writes is copied for it, and a child that execs at once should copy none of the table.
void unlockInChild() {
    // One increment makes the inherited receiver marks stale without writing the entries: a mark
    // of 0 no longer equals a generation of 1.
    s_forkGeneration++;
    for (Entry& entry : s_entries) {
        if (entry.waitingReceivers != 0) {
            entry.waitingReceivers = 0;
        }
    }
    releaseLock(&s_maskBeforeFork);
}

[[maybe_unused]] const int s_forkHandlers = pthread_atfork(lockBeforeFork, unlockInParent, unlockInChild);

} // namespace

TableLock::TableLock() {
    takeLock(&m_previousMask);
}

TableLock::~TableLock() {
    releaseLock(&m_previousMask);
}

bool hasReceiverHere(const Entry* port) {
    if (port->receiverFork == s_forkGeneration) {
        return true;
    }
    const Entry* set = lookup(port->memberOf);
    return set != nullptr && set->receiverFork == s_forkGeneration;
}

void noteReceiver(Entry* receiver) {
    receiver->receiverFork = s_forkGeneration;
}

// True when the caller's `servingExceptionOn` names this port or its set and no thread waits on
// either. The test against null is needed because an unset field would equal the `memberOf` of a
// port in no set.
bool servedOnlyByCaller(const Entry* port) {
    const Entry* self = currentThreadEntry();
    const Entry* set = lookup(port->memberOf);
    return self != nullptr && self->servingExceptionOn != MACH_PORT_NULL &&
           (self->servingExceptionOn == nameOf(port) || self->servingExceptionOn == port->memberOf) &&
           port->waitingReceivers == 0 && (set == nullptr || set->waitingReceivers == 0);
}

void moveToSet(Entry* port, mach_port_t set) {
    // Has to run before `memberOf` changes, since the mark may come from the set being left.
    if (hasReceiverHere(port)) {
        port->receiverFork = s_forkGeneration;
    }
    port->memberOf = set;
}

Entry* entryAt(int index) {
    return &s_entries[index];
}

// Names carry the entry's index and a generation, so a stale name never reaches a reused entry.
mach_port_t nameOf(const Entry* entry) {
    const auto index = static_cast<std::uint32_t>(entry - s_entries);
    // The index is shifted by one so that no name is zero: entry 2 with generation 5 becomes
    // 0x305.
    return ((index + 1) << 8) | entry->generation;
}

Entry* lookup(mach_port_t name) {
    if (!MACH_PORT_VALID(name)) {
        return nullptr;
    }
    // Names below 0x100 wrap to the largest value here, which the range check rejects; 0x305 gives
    // 2.
    const std::uint32_t index = (name >> 8) - 1;
    if (index >= static_cast<std::uint32_t>(EntryCount)) {
        return nullptr;
    }
    Entry* entry = &s_entries[index];
    // A freed entry keeps its generation until it is reused, so the generation alone would still
    // accept the old name.
    if (entry->kind == Kind::Free || entry->generation != (name & 0xffu)) {
        return nullptr;
    }
    return entry;
}

Entry* allocateEntry(Kind kind) {
    for (Entry& entry : s_entries) {
        if (entry.kind == Kind::Free) {
            const std::uint8_t generation = static_cast<std::uint8_t>(entry.generation + 1);
            entry.kind = kind;
            entry.generation = generation;
            entry.receive = false;
            entry.dead = false;
            entry.sendUser = entry.sendOnceUser = entry.deadUser = 0;
            entry.sendKernel = entry.sendOnceKernel = entry.makeSendCount = 0;
            entry.memberOf = entry.noSendersNotify = MACH_PORT_NULL;
            // Slot 0 is a valid message, so -1 marks the empty queue.
            entry.head = entry.tail = -1;
            entry.thread = pthread_t{};
            entry.kernelId = 0;
            // A new port counts as having a receiver in this process until a fork advances the
            // generation.
            entry.receiverFork = s_forkGeneration;
            entry.waitingReceivers = 0;
            entry.servingExceptionOn = MACH_PORT_NULL;
            entry.faultContext = nullptr;
            std::memset(entry.exceptionPorts, 0, sizeof entry.exceptionPorts);
            return &entry;
        }
    }
    return nullptr;
}

void releaseIfUnused(Entry* entry) {
    // Kernel counts keep an entry too, for rights in queued messages or registrations. Only ports
    // are freed here; task, thread and set entries stay whatever their counts.
    if (entry->kind == Kind::Port && !entry->receive && entry->sendUser == 0 && entry->sendOnceUser == 0 &&
        entry->deadUser == 0 && entry->sendKernel == 0 && entry->sendOnceKernel == 0) {
        entry->kind = Kind::Free;
    }
}

Entry* taskEntry() {
    if (s_taskIndex < 0) {
        Entry* task = allocateEntry(Kind::Task);
        s_taskIndex = static_cast<int>(task - s_entries);
    }
    return &s_entries[s_taskIndex];
}

Entry* threadEntry(pthread_t thread) {
    for (Entry& entry : s_entries) {
        if (entry.kind == Kind::Thread && pthread_equal(entry.thread, thread)) {
            return &entry;
        }
    }
    Entry* entry = allocateEntry(Kind::Thread);
    if (entry != nullptr) {
        entry->thread = thread;
    }
    return entry;
}

Entry* currentThreadEntry() {
    Entry* entry = threadEntry(pthread_self());
    if (entry == nullptr) {
        return nullptr;
    }
    const auto kernelId = static_cast<pid_t>(syscall(SYS_gettid));
    // A thread handle is reused after its thread ended: the new thread starts without the old one's registrations.
    if (entry->kernelId != 0 && entry->kernelId != kernelId) {
        for (ExceptionSlot& slot : entry->exceptionPorts) {
            if (Entry* port = lookup(slot.port); port != nullptr) {
                dropSendKernel(port);
            }
            slot = {};
        }
        entry->faultContext = nullptr;
    }
    entry->kernelId = kernelId;
    return entry;
}

namespace {

void noteSendRightGone(Entry* port) {
    if (port->receive && port->sendUser == 0 && port->sendKernel == 0 && port->noSendersNotify != MACH_PORT_NULL) {
        Entry* notify = lookup(port->noSendersNotify);
        // Cleared before posting, so one request gives one notification.
        port->noSendersNotify = MACH_PORT_NULL;
        if (notify != nullptr) {
            postNotification(notify, MACH_NOTIFY_NO_SENDERS, true, port->makeSendCount);
        }
    }
    releaseIfUnused(port);
}

} // namespace

void dropSendKernel(Entry* port) {
    port->sendKernel--;
    noteSendRightGone(port);
}

void dropSendUser(Entry* port) {
    port->sendUser--;
    noteSendRightGone(port);
}

// A send-once right that is destroyed unused tells its port, so that a waiting requester learns no reply comes.
void dropSendOnceUser(Entry* port) {
    port->sendOnceUser--;
    // postNotification consumes a kernel-side right, so the count passes through there: user 1 to
    // 0, kernel 0 to 1 and back to 0.
    port->sendOnceKernel++;
    postNotification(port, MACH_NOTIFY_SEND_ONCE, false, 0);
}

void destroyReceive(Entry* port) {
    while (port->head >= 0) {
        const int message = port->head;
        port->head = s_messages[message].next;
        destroyMessage(message);
    }
    port->tail = -1;
    // The right held for a no-senders request can no longer serve it, so it is spent as a
    // send-once notification to its port.
    if (Entry* notify = lookup(port->noSendersNotify); notify != nullptr) {
        postNotification(notify, MACH_NOTIFY_SEND_ONCE, false, 0);
    }
    port->noSendersNotify = MACH_PORT_NULL;
    port->memberOf = MACH_PORT_NULL;
    port->receive = false;
    port->dead = true;
    // The user's rights turn into dead-name references: two sends and one send-once give three.
    // The name stays valid until these are given up.
    port->deadUser += port->sendUser + port->sendOnceUser;
    port->sendUser = port->sendOnceUser = 0;
    wake(port);
    releaseIfUnused(port);
}

MessageSlot* messageAt(int index) {
    return &s_messages[index];
}

int allocateMessage() {
    for (int index = 0; index < MessageSlotCount; index++) {
        if (!s_messages[index].used) {
            s_messages[index].used = true;
            s_messages[index].next = -1;
            s_messages[index].sequence = s_nextSequence++;
            return index;
        }
    }
    return -1;
}

void freeMessage(int index) {
    s_messages[index].used = false;
}

void wake(Entry* entry) {
    // The counter changes before the wake, so a thread that read the old value and is about to
    // sleep is turned back by the futex check instead of missing the message.
    entry->arrivals.fetch_add(1);
    syscall(SYS_futex, &entry->arrivals, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

void enqueue(Entry* port, int message) {
    if (port->tail >= 0) {
        s_messages[port->tail].next = message;
    } else {
        port->head = message;
    }
    port->tail = message;
    wake(port);
    // A receiver may wait on the set instead of the port, so both are woken.
    if (Entry* set = lookup(port->memberOf); set != nullptr) {
        wake(set);
    }
}

namespace {

// Returns a right in transit to nothing: a send right is dropped, a send-once right notifies its port.
void releaseTransitRight(mach_port_t name, std::uint32_t type) {
    Entry* port = lookup(name);
    if (port == nullptr) {
        return;
    }
    if (type == MACH_MSG_TYPE_PORT_SEND) {
        dropSendKernel(port);
    } else if (type == MACH_MSG_TYPE_PORT_SEND_ONCE) {
        postNotification(port, MACH_NOTIFY_SEND_ONCE, false, 0);
    }
}

} // namespace

void destroyMessage(int message) {
    MessageSlot& slot = s_messages[message];
    mach_msg_header_t header;
    std::memcpy(&header, slot.bytes, sizeof header);
    releaseTransitRight(header.msgh_remote_port, MACH_MSGH_BITS_REMOTE(header.msgh_bits));
    if ((header.msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0) {
        mach_msg_body_t body;
        std::memcpy(&body, slot.bytes + sizeof header, sizeof body);
        for (std::uint32_t index = 0; index < body.msgh_descriptor_count; index++) {
            mach_msg_port_descriptor_t descriptor;
            std::memcpy(&descriptor, slot.bytes + sizeof header + sizeof body + index * sizeof descriptor,
                        sizeof descriptor);
            releaseTransitRight(descriptor.name, descriptor.disposition);
        }
    }
    // The slot is freed last: releasing rights can post notifications, which take free slots and
    // could overwrite the descriptors still being read.
    freeMessage(message);
}

// Spends one kernel-side send-once right of the port, which the caller must have counted. If no
// slot is free or the receive right is gone, the right is spent all the same but no message is
// queued, and the entry may be freed.
void postNotification(Entry* port, mach_msg_id_t id, bool hasCount, std::uint32_t count) {
    port->sendOnceKernel--;
    const int message = allocateMessage();
    if (message < 0 || !port->receive) {
        if (message >= 0) {
            freeMessage(message);
        }
        releaseIfUnused(port);
        return;
    }
    MessageSlot& slot = s_messages[message];
    mach_msg_header_t header{};
    // No remote right is carried, so destroying a queued notification releases nothing and cannot
    // cause another.
    header.msgh_bits = MACH_MSGH_BITS(0, MACH_MSG_TYPE_PORT_SEND_ONCE);
    header.msgh_size = sizeof header + (hasCount ? sizeof(NDR_record_t) + sizeof count : 0);
    header.msgh_local_port = nameOf(port);
    header.msgh_id = id;
    std::memcpy(slot.bytes, &header, sizeof header);
    if (hasCount) {
        std::memcpy(slot.bytes + sizeof header, &NDR_record, sizeof NDR_record);
        std::memcpy(slot.bytes + sizeof header + sizeof NDR_record, &count, sizeof count);
    }
    slot.size = header.msgh_size;
    enqueue(port, message);
}

} // namespace machlayer

// Copied ahead of the count in notifications that carry one.
extern "C" const NDR_record_t NDR_record = {0, 0, 0, 0, 1, 0, 0, 0};
