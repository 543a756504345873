/*
 * Implements mach_msg on a port table inside the process, with a futex for waiting. The send half
 * checks the message, moves the rights it names into transit and queues a copy on the destination;
 * the receive half calls takeMessage until a message is there, which copies it out and hands its
 * rights to the receiver. Rights are tracked by count: sendUser and sendOnceUser for those the
 * program holds, sendKernel and sendOnceKernel for those in transit. Counts and queues are touched
 * under the TableLock, which is released while a thread sleeps.
 */
#include "Platform/Mach/MachTable.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace machlayer;

namespace {

// Takes the right a disposition names from the sender into transit; returns the type the receiver will hold, or
// 0 when the sender lacks the right.
std::uint32_t copyInRight(Entry* port, std::uint32_t disposition) {
    // Either the counts change and a type is returned, or 0 is returned with nothing changed, so a
    // refused right needs no undoing.
    if (port == nullptr || port->dead) {
        return 0;
    }
    switch (disposition) {
    case MACH_MSG_TYPE_MAKE_SEND:
        // Making a new send right takes the receive right, not an existing send right.
        if (!port->receive) {
            return 0;
        }
        port->makeSendCount++;
        port->sendKernel++;
        return MACH_MSG_TYPE_PORT_SEND;
    case MACH_MSG_TYPE_COPY_SEND:
        // A name of another kind, such as a task or thread, can be copied without a counted send
        // right; a port needs one.
        if (port->sendUser == 0 && port->kind == Kind::Port) {
            return 0;
        }
        port->sendKernel++;
        return MACH_MSG_TYPE_PORT_SEND;
    case MACH_MSG_TYPE_MOVE_SEND:
        if (port->sendUser == 0) {
            return 0;
        }
        port->sendUser--;
        port->sendKernel++;
        return MACH_MSG_TYPE_PORT_SEND;
    case MACH_MSG_TYPE_MAKE_SEND_ONCE:
        if (!port->receive) {
            return 0;
        }
        port->sendOnceKernel++;
        return MACH_MSG_TYPE_PORT_SEND_ONCE;
    case MACH_MSG_TYPE_MOVE_SEND_ONCE:
        if (port->sendOnceUser == 0) {
            return 0;
        }
        port->sendOnceUser--;
        port->sendOnceKernel++;
        return MACH_MSG_TYPE_PORT_SEND_ONCE;
    default:
        return 0;
    }
}

// The receiver now holds the right in transit.
void copyOutRight(mach_port_t name, std::uint32_t type) {
    Entry* port = lookup(name);
    if (port == nullptr) {
        return;
    }
    if (type == MACH_MSG_TYPE_PORT_SEND) {
        port->sendKernel--;
        port->sendUser++;
    } else if (type == MACH_MSG_TYPE_PORT_SEND_ONCE) {
        port->sendOnceKernel--;
        port->sendOnceUser++;
    }
}

// Returns a right taken into transit to the sender's side when the send fails after taking it.
void undoTransitRight(mach_port_t name, std::uint32_t disposition, std::uint32_t type) {
    Entry* port = lookup(name);
    if (port == nullptr || type == 0) {
        return;
    }
    if (type == MACH_MSG_TYPE_PORT_SEND) {
        // The sender's right is given back before the one in transit is dropped, so the port is
        // not left without a sender in between. COPY_SEND took nothing from the sender, so for it
        // the drop is enough.
        if (disposition == MACH_MSG_TYPE_MOVE_SEND) {
            port->sendUser++;
        }
        if (disposition == MACH_MSG_TYPE_MAKE_SEND) {
            port->makeSendCount--;
        }
        dropSendKernel(port);
    } else {
        if (disposition == MACH_MSG_TYPE_MOVE_SEND_ONCE) {
            port->sendOnceUser++;
        }
        port->sendOnceKernel--;
    }
}

// Runs in three stages: checks that change nothing, then taking rights with an undo on failure,
// then steps without an error return. A new check belongs before the last stage, as nothing done
// there is undone.
mach_msg_return_t send(const mach_msg_header_t* message, mach_msg_size_t sendSize) {
    if (sendSize < sizeof(mach_msg_header_t) || sendSize % 4 != 0) {
        return MACH_SEND_MSG_TOO_SMALL;
    }
    if (sendSize + TrailerSize > MessageCapacity) {
        return MACH_SEND_TOO_LARGE;
    }
    mach_msg_header_t header;
    std::memcpy(&header, message, sizeof header);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message);
    std::uint32_t descriptorCount = 0;
    if ((header.msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0) {
        if (sendSize < sizeof header + sizeof(mach_msg_body_t)) {
            return MACH_SEND_MSG_TOO_SMALL;
        }
        std::memcpy(&descriptorCount, bytes + sizeof header, sizeof descriptorCount);
        // The descriptor count is the sender's word, so the size has to bear it out: two
        // descriptors need 24 + 4 + 24 = 52 bytes. Widening to 64 bits keeps a huge count from
        // wrapping the product.
        if (sizeof header + sizeof(mach_msg_body_t) + std::uint64_t{descriptorCount} *
                                                         sizeof(mach_msg_port_descriptor_t) > sendSize) {
            return MACH_SEND_MSG_TOO_SMALL;
        }
    }

    TableLock lock;
    Entry* destination = lookup(header.msgh_remote_port);
    const std::uint32_t remoteDisposition = MACH_MSGH_BITS_REMOTE(header.msgh_bits);
    if (destination == nullptr || destination->kind != Kind::Port || destination->dead) {
        return MACH_SEND_INVALID_DEST;
    }
    const bool destinationOnce =
        remoteDisposition == MACH_MSG_TYPE_MOVE_SEND_ONCE || remoteDisposition == MACH_MSG_TYPE_MAKE_SEND_ONCE;
    // Each disposition must be backed by the matching right: moves and copies by a right the
    // sender holds, makes by the receive right. Another value matches none and is refused.
    const bool destinationHeld =
        (remoteDisposition == MACH_MSG_TYPE_MOVE_SEND_ONCE && destination->sendOnceUser > 0) ||
        ((remoteDisposition == MACH_MSG_TYPE_COPY_SEND || remoteDisposition == MACH_MSG_TYPE_MOVE_SEND) &&
         destination->sendUser > 0) ||
        ((remoteDisposition == MACH_MSG_TYPE_MAKE_SEND || remoteDisposition == MACH_MSG_TYPE_MAKE_SEND_ONCE) &&
         destination->receive);
    // Where the receive right is in this table, hasReceiverHere must agree as well. The send then
    // fails at once instead of leaving the sender to wait for an answer.
    if (!destinationHeld || (destination->receive && !hasReceiverHere(destination))) {
        return MACH_SEND_INVALID_DEST;
    }
    const std::uint32_t localDisposition = MACH_MSGH_BITS_LOCAL(header.msgh_bits);
    Entry* reply = lookup(header.msgh_local_port);
    // A null reply port is allowed and makes a one-way message; its disposition is not looked at.
    if (header.msgh_local_port != MACH_PORT_NULL && (reply == nullptr || localDisposition == 0)) {
        return MACH_SEND_INVALID_REPLY;
    }
    // The slot comes before any right is taken, so running out of slots leaves nothing to undo.
    const int slotIndex = allocateMessage();
    if (slotIndex < 0) {
        return MACH_SEND_NO_BUFFER;
    }
    const std::uint32_t replyType =
        header.msgh_local_port == MACH_PORT_NULL ? 0 : copyInRight(reply, localDisposition);
    if (header.msgh_local_port != MACH_PORT_NULL && replyType == 0) {
        freeMessage(slotIndex);
        return MACH_SEND_INVALID_REPLY;
    }
    MessageSlot& slot = *messageAt(slotIndex);
    std::memcpy(slot.bytes, message, sendSize);
    for (std::uint32_t index = 0; index < descriptorCount; index++) {
        auto* descriptor = reinterpret_cast<mach_msg_port_descriptor_t*>(
            slot.bytes + sizeof header + sizeof(mach_msg_body_t) + index * sizeof(mach_msg_port_descriptor_t));
        const std::uint32_t type = descriptor->name == MACH_PORT_NULL
                                       ? 0
                                       : copyInRight(lookup(descriptor->name), descriptor->disposition);
        // A null name is a valid empty descriptor. When a right is missing, say at index 2,
        // descriptors 0 and 1 and then the reply right are put back.
        if (descriptor->name != MACH_PORT_NULL && type == 0) {
            for (std::uint32_t done = 0; done < index; done++) {
                const auto* taken = reinterpret_cast<const mach_msg_port_descriptor_t*>(
                    reinterpret_cast<const std::uint8_t*>(message) + sizeof header + sizeof(mach_msg_body_t) +
                    done * sizeof(mach_msg_port_descriptor_t));
                // Name and original disposition come from the caller's message, the type taken
                // from the slot, where it has replaced the disposition. The undo needs both.
                undoTransitRight(taken->name, taken->disposition,
                                 reinterpret_cast<mach_msg_port_descriptor_t*>(
                                     slot.bytes + sizeof header + sizeof(mach_msg_body_t) +
                                     done * sizeof(mach_msg_port_descriptor_t))
                                     ->disposition);
            }
            undoTransitRight(header.msgh_local_port, localDisposition, replyType);
            freeMessage(slotIndex);
            return MACH_SEND_INVALID_RIGHT;
        }
        descriptor->disposition = static_cast<std::uint8_t>(type);
    }

    // The destination right is used up by the send; the receiver sees the reply port as its remote port.
    if (remoteDisposition == MACH_MSG_TYPE_MOVE_SEND) {
        // Passed through the kernel count so that giving up a last send right goes through
        // dropSendKernel.
        destination->sendUser--;
        destination->sendKernel++;
        dropSendKernel(destination);
    } else if (remoteDisposition == MACH_MSG_TYPE_MAKE_SEND) {
        destination->makeSendCount++;
    } else if (remoteDisposition == MACH_MSG_TYPE_MOVE_SEND_ONCE) {
        destination->sendOnceUser--;
    }
    // The two ports trade places. A request copied to port 5 with reply port 9 made send-once
    // arrives with 9 as its remote port, held as send-once, and 5 as its local port, so the
    // receiver answers by sending to the remote port it was given.
    mach_msg_header_t received = header;
    received.msgh_bits = (header.msgh_bits & MACH_MSGH_BITS_COMPLEX) |
                         MACH_MSGH_BITS(replyType, destinationOnce ? MACH_MSG_TYPE_PORT_SEND_ONCE
                                                                   : MACH_MSG_TYPE_PORT_SEND);
    received.msgh_size = sendSize;
    received.msgh_remote_port = header.msgh_local_port;
    received.msgh_local_port = header.msgh_remote_port;
    std::memcpy(slot.bytes, &received, sizeof received);
    slot.size = sendSize;
    enqueue(destination, slotIndex);
    return MACH_MSG_SUCCESS;
}

// The queue a receive takes its next message from: the port's, or the oldest among a set's members.
Entry* nextQueue(Entry* receiver) {
    if (receiver->kind == Kind::Port) {
        return receiver->head >= 0 ? receiver : nullptr;
    }
    const mach_port_t setName = nameOf(receiver);
    Entry* oldest = nullptr;
    for (int index = 0; index < EntryCount; index++) {
        Entry* member = entryAt(index);
        // Sequence numbers are compared across the members, so a busy port does not hide an older
        // message waiting on another.
        if (member->kind == Kind::Port && member->receive && member->memberOf == setName && member->head >= 0 &&
            (oldest == nullptr || messageAt(member->head)->sequence < messageAt(oldest->head)->sequence)) {
            oldest = member;
        }
    }
    return oldest;
}

// Waiting means that waitOn and arrivals are filled in for a futex wait, Failed that the error is
// in result.
enum class Take { Received, Waiting, Failed };

Take takeMessage(mach_msg_header_t* buffer, mach_msg_option_t option, mach_msg_size_t receiveSize,
                 mach_port_name_t name, mach_msg_return_t* result, std::uint32_t* arrivals, Entry** waitOn) {
    TableLock lock;
    Entry* receiver = lookup(name);
    // On the first pass *waitOn is still null and a bad name is simply invalid. On a later pass
    // the name was good before the wait, so the port has died.
    if (receiver == nullptr || (receiver->kind == Kind::Port && !receiver->receive) ||
        (receiver->kind != Kind::Port && receiver->kind != Kind::PortSet)) {
        *result = *waitOn != nullptr ? MACH_RCV_PORT_DIED : MACH_RCV_INVALID_NAME;
        return Take::Failed;
    }
    noteReceiver(receiver);
    // A new receive where the thread took an exception request ends its handling of that request.
    Entry* self = currentThreadEntry();
    if (self != nullptr && self->servingExceptionOn == name) {
        self->servingExceptionOn = MACH_PORT_NULL;
    }
    Entry* queue = nextQueue(receiver);
    if (queue == nullptr) {
        *waitOn = receiver;
        *arrivals = receiver->arrivals.load();
        return Take::Waiting;
    }
    const int slotIndex = queue->head;
    MessageSlot& slot = *messageAt(slotIndex);
    if (slot.size + TrailerSize > receiveSize) {
        if ((option & MACH_RCV_LARGE) != 0) {
            // The message stays queued; the caller learns the size it needs.
            buffer->msgh_size = slot.size + TrailerSize;
        } else {
            // Without MACH_RCV_LARGE the message is lost. It goes through destroyMessage because
            // its rights are still in transit; freeMessage is used here for slots with no rights
            // left to settle.
            queue->head = slot.next;
            queue->tail = queue->head < 0 ? -1 : queue->tail;
            destroyMessage(slotIndex);
        }
        *result = MACH_RCV_TOO_LARGE;
        return Take::Failed;
    }
    queue->head = slot.next;
    if (queue->head < 0) {
        queue->tail = -1;
    }
    std::memcpy(buffer, slot.bytes, slot.size);
    const mach_msg_trailer_t trailer{0, TrailerSize};
    std::memcpy(reinterpret_cast<std::uint8_t*>(buffer) + slot.size, &trailer, sizeof trailer);
    // Rights change hands for the reply port and the descriptors, not for the local port, whose
    // right was settled by the send.
    copyOutRight(buffer->msgh_remote_port, MACH_MSGH_BITS_REMOTE(buffer->msgh_bits));
    if ((buffer->msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0) {
        const auto* body = reinterpret_cast<const mach_msg_body_t*>(buffer + 1);
        const auto* descriptors = reinterpret_cast<const mach_msg_port_descriptor_t*>(body + 1);
        for (std::uint32_t index = 0; index < body->msgh_descriptor_count; index++) {
            copyOutRight(descriptors[index].name, descriptors[index].disposition);
        }
    }
    freeMessage(slotIndex);
    // Marks the thread as handling an exception until its next receive on the same name, which may
    // be that of a set.
    if (self != nullptr && buffer->msgh_id >= FirstExceptionRequestId && buffer->msgh_id <= LastExceptionRequestId) {
        self->servingExceptionOn = name;
    }
    *result = MACH_MSG_SUCCESS;
    return Take::Received;
}

// Counts the calling thread in or out of those waiting on `receiver`, while `name` still denotes it.
void countWaitingReceiver(mach_port_name_t name, Entry* receiver, int change) {
    // The entry was found under an earlier hold of the lock, and the port may be gone since.
    // Looking it up again keeps the change off an entry the name no longer denotes.
    TableLock lock;
    if (lookup(name) == receiver) {
        receiver->waitingReceivers += change;
    }
}

mach_msg_return_t receive(mach_msg_header_t* buffer, mach_msg_option_t option, mach_msg_size_t receiveSize,
                          mach_port_name_t name, mach_msg_timeout_t timeout) {
    // A fixed end time, so early wakeups do not stretch the wait. With 1500 ms started 0.7 s past
    // a full second, 1 s and 500000000 ns are added, and the resulting 1200000000 ns carry one
    // more second.
    timespec deadline{};
    if ((option & MACH_RCV_TIMEOUT) != 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout / 1000;
        deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    Entry* waitOn = nullptr;
    for (;;) {
        mach_msg_return_t result = MACH_MSG_SUCCESS;
        std::uint32_t arrivals = 0;
        // The queue is tried before the time left is checked, so a timeout of 0 still picks up a
        // message already there.
        if (takeMessage(buffer, option, receiveSize, name, &result, &arrivals, &waitOn) != Take::Waiting) {
            return result;
        }
        timespec remaining{};
        if ((option & MACH_RCV_TIMEOUT) != 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long long left = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
            if (left <= 0) {
                return MACH_RCV_TIMED_OUT;
            }
            remaining.tv_sec = left / 1000000000LL;
            remaining.tv_nsec = left % 1000000000LL;
        }
        countWaitingReceiver(name, waitOn, 1);
        // The value of arrivals was read under the lock; if the counter has moved since, the call
        // returns at once instead of sleeping. Its result is not checked, as a wakeup, a signal
        // and a timeout all lead back to takeMessage.
        syscall(SYS_futex, &waitOn->arrivals, FUTEX_WAIT_PRIVATE, arrivals,
                (option & MACH_RCV_TIMEOUT) != 0 ? &remaining : nullptr, nullptr, 0);
        countWaitingReceiver(name, waitOn, -1);
    }
}

} // namespace

extern "C" mach_msg_return_t mach_msg(mach_msg_header_t* message, mach_msg_option_t option,
                                      mach_msg_size_t sendSize, mach_msg_size_t receiveSize,
                                      mach_port_name_t receiveName, mach_msg_timeout_t timeout,
                                      mach_port_name_t /*notify*/) {
    // One buffer serves both halves, so a combined call overwrites the request with the message
    // received. A failed send returns before the receive, and the caller does not wait for an
    // answer to something never sent.
    if ((option & MACH_SEND_MSG) != 0) {
        const mach_msg_return_t sent = send(message, sendSize);
        if (sent != MACH_MSG_SUCCESS) {
            return sent;
        }
    }
    if ((option & MACH_RCV_MSG) != 0) {
        return receive(message, option, receiveSize, receiveName, timeout);
    }
    return MACH_MSG_SUCCESS;
}
