/*
 * Answers calls on port names for a single task by changing right counts in a shared entry table.
 * Calls on rights take the table lock, check the task, resolve the name to an entry, check the
 * right and only then change the counts. Giving up a right can queue a notification or free the
 * entry, so an entry must not be used after its last right went. The lock is not recursive: no
 * public call may enter another while holding it.
 */
#include "Platform/Mach/MachTable.h"

using namespace machlayer;

namespace {

bool isTask(task_t task) {
    return lookup(task) == taskEntry();
}

// Only counts on the user's side are looked at: a port that lives on through kernel counts alone
// still has an entry, but the caller cannot name it. Tasks, threads and port sets are never
// treated as empty.
bool holdsNoRight(const Entry* entry) {
    return entry->kind == Kind::Port && !entry->receive && entry->sendUser == 0 && entry->sendOnceUser == 0 &&
           entry->deadUser == 0;
}

// The entry a user-visible name denotes: one with a right of this task, not a port held only by the kernel side.
Entry* userEntry(mach_port_name_t name) {
    Entry* entry = lookup(name);
    return entry == nullptr || holdsNoRight(entry) ? nullptr : entry;
}

// The entry `name` denotes in `task`, or why there is none. Call under the table lock.
kern_return_t findUserEntry(task_t task, mach_port_name_t name, Entry** entry) {
    if (!isTask(task)) {
        return KERN_INVALID_TASK;
    }
    *entry = userEntry(name);
    return *entry == nullptr ? KERN_INVALID_NAME : KERN_SUCCESS;
}

} // namespace

extern "C" {

task_t mach_task_self(void) {
    TableLock lock;
    return nameOf(taskEntry());
}

thread_t mach_thread_self(void) {
    TableLock lock;
    Entry* thread = currentThreadEntry();
    if (thread == nullptr) {
        return MACH_PORT_NULL;
    }
    // This reference belongs to the caller, who gives it back with mach_port_deallocate;
    // pthread_mach_thread_np hands out the same name without one.
    thread->sendUser++;
    return nameOf(thread);
}

thread_t pthread_mach_thread_np(pthread_t pthread) {
    TableLock lock;
    Entry* thread = threadEntry(pthread);
    return thread == nullptr ? MACH_PORT_NULL : nameOf(thread);
}

pid_t mach_thread_kernel_id(thread_t thread) {
    TableLock lock;
    const Entry* entry = lookup(thread);
    // The result is also 0 for a thread whose entry another thread created and which has not yet
    // passed through currentThreadEntry, where the id is recorded.
    return entry != nullptr && entry->kind == Kind::Thread ? entry->kernelId : 0;
}

kern_return_t mach_port_allocate(task_t task, mach_port_right_t right, mach_port_name_t* name) {
    TableLock lock;
    if (!isTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (right != MACH_PORT_RIGHT_RECEIVE && right != MACH_PORT_RIGHT_PORT_SET && right != MACH_PORT_RIGHT_DEAD_NAME) {
        return KERN_INVALID_VALUE;
    }
    Entry* entry = allocateEntry(right == MACH_PORT_RIGHT_PORT_SET ? Kind::PortSet : Kind::Port);
    if (entry == nullptr) {
        return KERN_NO_SPACE;
    }
    entry->receive = right == MACH_PORT_RIGHT_RECEIVE;
    if (right == MACH_PORT_RIGHT_DEAD_NAME) {
        entry->dead = true;
        // Without this one reference the entry would count as holding no right and its name would
        // not resolve.
        entry->deadUser = 1;
    }
    *name = nameOf(entry);
    return KERN_SUCCESS;
}

kern_return_t mach_port_insert_right(task_t task, mach_port_name_t name, mach_port_t port,
                                     mach_msg_type_name_t disposition) {
    TableLock lock;
    if (!isTask(task)) {
        return KERN_INVALID_TASK;
    }
    // One task has one name per port, so the name must be the port's own.
    Entry* entry = userEntry(port);
    if (name != port || entry == nullptr) {
        return entry == nullptr ? KERN_INVALID_NAME : KERN_INVALID_VALUE;
    }
    switch (disposition) {
    case MACH_MSG_TYPE_MAKE_SEND:
        if (!entry->receive) {
            return KERN_INVALID_RIGHT;
        }
        // Only sends made from the receive right are counted here, not copies. A no-senders
        // request compares its `sync` with this count, and the notification reports it.
        entry->makeSendCount++;
        entry->sendUser++;
        return KERN_SUCCESS;
    case MACH_MSG_TYPE_COPY_SEND:
        if (entry->sendUser == 0) {
            return KERN_INVALID_CAPABILITY;
        }
        entry->sendUser++;
        return KERN_SUCCESS;
    case MACH_MSG_TYPE_MAKE_SEND_ONCE:
        if (!entry->receive) {
            return KERN_INVALID_RIGHT;
        }
        entry->sendOnceUser++;
        return KERN_SUCCESS;
    default:
        return KERN_INVALID_VALUE;
    }
}

kern_return_t mach_port_mod_refs(task_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta) {
    TableLock lock;
    Entry* entry = nullptr;
    if (const kern_return_t found = findUserEntry(task, name, &entry); found != KERN_SUCCESS) {
        return found;
    }
    // Task and thread names can be in use with no counted send, as mach_task_self adds none. A
    // positive delta is therefore accepted on them at zero, while -1 at zero gives
    // KERN_INVALID_VALUE below.
    const bool kernelObject = entry->kind == Kind::Task || entry->kind == Kind::Thread;
    switch (right) {
    case MACH_PORT_RIGHT_RECEIVE:
        if (!entry->receive) {
            return KERN_INVALID_RIGHT;
        }
        if (delta < -1 || delta > 0) {
            return KERN_INVALID_VALUE;
        }
        if (delta == -1) {
            destroyReceive(entry);
        }
        return KERN_SUCCESS;
    case MACH_PORT_RIGHT_PORT_SET:
        if (entry->kind != Kind::PortSet) {
            return KERN_INVALID_RIGHT;
        }
        if (delta < -1 || delta > 0) {
            return KERN_INVALID_VALUE;
        }
        if (delta == -1) {
            // Members refer to the set by name, so they are detached before its entry is freed.
            // moveToSet also keeps the set's receiver mark on them, which a plain write of
            // `memberOf` would lose.
            for (int index = 0; index < EntryCount; index++) {
                if (entryAt(index)->kind == Kind::Port && entryAt(index)->memberOf == name) {
                    moveToSet(entryAt(index), MACH_PORT_NULL);
                }
            }
            entry->kind = Kind::Free;
        }
        return KERN_SUCCESS;
    case MACH_PORT_RIGHT_SEND:
        if (entry->sendUser == 0 && !kernelObject) {
            return KERN_INVALID_RIGHT;
        }
        if (delta < 0 && static_cast<std::uint32_t>(-delta) > entry->sendUser) {
            return KERN_INVALID_VALUE;
        }
        if (delta > 0) {
            entry->sendUser += static_cast<std::uint32_t>(delta);
        }
        // Dropped one by one so that the last drop can trigger the no-senders notification and
        // free the entry: from two sends, -2 goes 2, 1, 0. The check above keeps the loop from
        // going past zero.
        for (; delta < 0; delta++) {
            dropSendUser(entry);
        }
        return KERN_SUCCESS;
    case MACH_PORT_RIGHT_SEND_ONCE:
        if (entry->sendOnceUser == 0) {
            return KERN_INVALID_RIGHT;
        }
        // One call gives up at most one send-once right, even if the name holds several, and
        // giving it up sends a notification to the port.
        if (delta < -1 || delta > 0) {
            return KERN_INVALID_VALUE;
        }
        if (delta == -1) {
            dropSendOnceUser(entry);
        }
        return KERN_SUCCESS;
    case MACH_PORT_RIGHT_DEAD_NAME:
        if (entry->deadUser == 0) {
            return KERN_INVALID_RIGHT;
        }
        if (delta < 0 && static_cast<std::uint32_t>(-delta) > entry->deadUser) {
            return KERN_INVALID_VALUE;
        }
        // The sum is made in 64 bits because the count is unsigned and the delta signed: 3 and -1
        // give 2.
        entry->deadUser = static_cast<std::uint32_t>(static_cast<std::int64_t>(entry->deadUser) + delta);
        releaseIfUnused(entry);
        return KERN_SUCCESS;
    default:
        return KERN_INVALID_VALUE;
    }
}

kern_return_t mach_port_deallocate(task_t task, mach_port_name_t name) {
    mach_port_right_t right = MACH_PORT_RIGHT_SEND;
    {
        TableLock lock;
        Entry* entry = nullptr;
        if (const kern_return_t found = findUserEntry(task, name, &entry); found != KERN_SUCCESS) {
            return found;
        }
        // A send is preferred, then a send-once, then a dead name. With none of them, as for a
        // lone receive right, SEND stays chosen and mach_port_mod_refs reports the error.
        if (entry->sendUser == 0) {
            right = entry->sendOnceUser > 0 ? MACH_PORT_RIGHT_SEND_ONCE
                    : entry->deadUser > 0   ? MACH_PORT_RIGHT_DEAD_NAME
                                            : MACH_PORT_RIGHT_SEND;
        }
    }
    // Runs after the block has released the lock, since mach_port_mod_refs takes it again and
    // would otherwise spin forever. Rights may change in between, so that call resolves the name
    // and checks the right anew.
    return mach_port_mod_refs(task, name, right, -1);
}

kern_return_t mach_port_get_refs(task_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_urefs_t* refs) {
    TableLock lock;
    Entry* entry = nullptr;
    if (const kern_return_t found = findUserEntry(task, name, &entry); found != KERN_SUCCESS) {
        return found;
    }
    // A right the name lacks is reported as 0 with KERN_SUCCESS, not as an error as in
    // mach_port_mod_refs.
    switch (right) {
    case MACH_PORT_RIGHT_SEND:
        *refs = entry->sendUser;
        return KERN_SUCCESS;
    case MACH_PORT_RIGHT_RECEIVE:
        *refs = entry->receive ? 1 : 0;
        return KERN_SUCCESS;
    case MACH_PORT_RIGHT_SEND_ONCE:
        *refs = entry->sendOnceUser;
        return KERN_SUCCESS;
    case MACH_PORT_RIGHT_PORT_SET:
        *refs = entry->kind == Kind::PortSet ? 1 : 0;
        return KERN_SUCCESS;
    case MACH_PORT_RIGHT_DEAD_NAME:
        *refs = entry->deadUser;
        return KERN_SUCCESS;
    default:
        return KERN_INVALID_VALUE;
    }
}

kern_return_t mach_port_type(task_t task, mach_port_name_t name, mach_port_type_t* type) {
    TableLock lock;
    Entry* entry = nullptr;
    if (const kern_return_t found = findUserEntry(task, name, &entry); found != KERN_SUCCESS) {
        return found;
    }
    mach_port_type_t bits = 0;
    bits |= entry->sendUser > 0 ? MACH_PORT_TYPE_SEND : 0;
    bits |= entry->receive ? MACH_PORT_TYPE_RECEIVE : 0;
    bits |= entry->sendOnceUser > 0 ? MACH_PORT_TYPE_SEND_ONCE : 0;
    bits |= entry->kind == Kind::PortSet ? MACH_PORT_TYPE_PORT_SET : 0;
    bits |= entry->deadUser > 0 ? MACH_PORT_TYPE_DEAD_NAME : 0;
    *type = bits;
    return KERN_SUCCESS;
}

kern_return_t mach_port_move_member(task_t task, mach_port_name_t member, mach_port_name_t after) {
    TableLock lock;
    if (!isTask(task)) {
        return KERN_INVALID_TASK;
    }
    Entry* port = userEntry(member);
    Entry* set = after == MACH_PORT_NULL ? nullptr : userEntry(after);
    if (port == nullptr || (after != MACH_PORT_NULL && set == nullptr)) {
        return KERN_INVALID_NAME;
    }
    if (!port->receive || (set != nullptr && set->kind != Kind::PortSet)) {
        return KERN_INVALID_RIGHT;
    }
    if (set == nullptr && port->memberOf == MACH_PORT_NULL) {
        return KERN_NOT_IN_SET;
    }
    moveToSet(port, after);
    // Messages queued before the move woke only the port and its former set, so threads waiting on
    // the new set have to be told now.
    if (set != nullptr && port->head >= 0) {
        wake(set);
    }
    return KERN_SUCCESS;
}

kern_return_t mach_port_request_notification(task_t task, mach_port_name_t name, int32_t variant,
                                             mach_port_urefs_t sync, mach_port_t notify,
                                             mach_msg_type_name_t disposition, mach_port_t* previous) {
    TableLock lock;
    if (!isTask(task)) {
        return KERN_INVALID_TASK;
    }
    if (variant != MACH_NOTIFY_NO_SENDERS || disposition != MACH_MSG_TYPE_MAKE_SEND_ONCE) {
        return KERN_INVALID_VALUE;
    }
    Entry* port = userEntry(name);
    Entry* target = notify == MACH_PORT_NULL ? nullptr : userEntry(notify);
    if (port == nullptr || (notify != MACH_PORT_NULL && target == nullptr)) {
        return KERN_INVALID_NAME;
    }
    if (!port->receive || (target != nullptr && !target->receive)) {
        return KERN_INVALID_RIGHT;
    }
    // The right held for the previous request goes back to the caller.
    *previous = port->noSendersNotify;
    // The count moves from the kernel side to the user side. This must precede the overwrite of
    // `noSendersNotify`, which is the only record of the old port here.
    if (Entry* old = lookup(port->noSendersNotify); old != nullptr) {
        old->sendOnceKernel--;
        old->sendOnceUser++;
    }
    port->noSendersNotify = notify;
    if (target != nullptr) {
        // The registration holds one send-once right, which keeps the target's entry in the table
        // and which postNotification later consumes.
        target->sendOnceKernel++;
        // Nobody holds a send right made after `sync`: the notification is due at once.
        if (sync <= port->makeSendCount && port->sendUser == 0 && port->sendKernel == 0) {
            // The request is cleared first, as it fires once. With a make-send count of 3 and no
            // sends left, a `sync` of 3 fires here, while 4 stays registered.
            port->noSendersNotify = MACH_PORT_NULL;
            postNotification(target, MACH_NOTIFY_NO_SENDERS, true, port->makeSendCount);
        }
    }
    return KERN_SUCCESS;
}

} // extern "C"
