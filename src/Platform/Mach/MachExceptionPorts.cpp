/*
 * Keeps the exception-port registrations of tasks and threads and answers the get, set and swap
 * calls on them. The C functions at the end forward to getPorts, setPorts and swapPorts, which
 * take the TableLock, resolve the holder and then read or rewrite its exceptionPorts array, one
 * slot per exception type. Rights are counted on two sides: a listing adds to a port's sendUser
 * for the caller, while a stored registration holds one in sendKernel.
 */
#include "Platform/Mach/MachFaultBridge.h"
#include "Platform/Mach/MachTable.h"

using namespace machlayer;

namespace {

// The exception-port table of a task or thread name, or nothing.
Entry* holderOf(mach_port_t name, Kind kind) {
    Entry* entry = lookup(name);
    // A name of the other kind counts as not found, so a thread name handed to a task call is
    // refused.
    return entry != nullptr && entry->kind == kind ? entry : nullptr;
}

bool sameRegistration(const ExceptionSlot& slot, mach_port_t port, exception_behavior_t behavior,
                      thread_state_flavor_t flavor) {
    return slot.port == port && slot.behavior == behavior && slot.flavor == flavor;
}

// Lists the distinct registrations of the masked exception types, combining their masks. Each listed live port
// carries a new send right for the caller; a dead port is listed as MACH_PORT_DEAD.
void listRegistrations(const Entry* holder, exception_mask_t mask, exception_mask_t* masks,
                       mach_msg_type_number_t* count, mach_port_t* ports, exception_behavior_t* behaviors,
                       thread_state_flavor_t* flavors) {
    // On entry *count is the room in the caller's four arrays; on return it is the number of
    // entries filled.
    const mach_msg_type_number_t capacity = *count;
    mach_msg_type_number_t filled = 0;
    for (int type = 1; type < EXC_TYPES_COUNT; type++) {
        // Exception type n is bit n of the mask, so type 1 is 0x2 and type 6 is 0x40.
        if ((mask & (1u << type)) == 0) {
            continue;
        }
        const ExceptionSlot& slot = holder->exceptionPorts[type];
        Entry* port = lookup(slot.port);
        // The shown name is compared below, not the stored one, so two dead ports with equal
        // behavior and flavor share an entry. A slot without a port is listed too, under its null
        // name.
        const mach_port_t shown = port != nullptr && port->dead ? MACH_PORT_DEAD : slot.port;
        mach_msg_type_number_t index = 0;
        while (index < filled && !sameRegistration({ports[index], behaviors[index], flavors[index]}, shown,
                                                   slot.behavior, slot.flavor)) {
            index++;
        }
        if (index < filled) {
            // Types 1 and 6 registered alike give one entry with mask 0x42, and the port gains a
            // single send right for it.
            masks[index] |= 1u << type;
            continue;
        }
        // Goes on instead of stopping, because a later type may still merge into an entry already
        // listed. Types that need a new entry are left out without an error.
        if (filled == capacity) {
            continue;
        }
        masks[filled] = 1u << type;
        ports[filled] = shown;
        behaviors[filled] = slot.behavior;
        flavors[filled] = slot.flavor;
        if (port != nullptr && !port->dead) {
            port->sendUser++;
        }
        filled++;
    }
    *count = filled;
}

// Writes one registration into each masked slot; the caller holds the TableLock. The checks come
// before the loop, so a failure leaves slots and counts as they were.
kern_return_t installRegistration(Entry* holder, exception_mask_t mask, mach_port_t port,
                                  exception_behavior_t behavior, thread_state_flavor_t flavor) {
    if ((mask & ~EXC_MASK_ALL) != 0) {
        return KERN_INVALID_ARGUMENT;
    }
    // MACH_EXCEPTION_CODES is a flag on top of the behavior, so it is masked off for the range
    // check. The slot keeps it, since it decides the message format when an exception is raised.
    const int baseBehavior = behavior & ~MACH_EXCEPTION_CODES;
    if (baseBehavior < EXCEPTION_DEFAULT || baseBehavior > EXCEPTION_STATE_IDENTITY) {
        return KERN_INVALID_ARGUMENT;
    }
    Entry* target = lookup(port);
    // A null port passes and leaves the masked slots without a port. Any other name must be a live
    // port on which the caller has a send right.
    if (port != MACH_PORT_NULL && (target == nullptr || target->dead || target->sendUser == 0)) {
        return KERN_INVALID_RIGHT;
    }
    for (int type = 1; type < EXC_TYPES_COUNT; type++) {
        if ((mask & (1u << type)) == 0) {
            continue;
        }
        ExceptionSlot& slot = holder->exceptionPorts[type];
        // The slot takes a right of its own and leaves the caller's count alone. It is added
        // before the old one is dropped, so registering the same port again does not bring its
        // count to zero in between.
        if (target != nullptr) {
            target->sendKernel++;
        }
        if (Entry* old = lookup(slot.port); old != nullptr) {
            dropSendKernel(old);
        }
        slot = {port, behavior, flavor};
    }
    return KERN_SUCCESS;
}

kern_return_t getPorts(mach_port_t holderName, Kind kind, exception_mask_t mask, exception_mask_t* masks,
                       mach_msg_type_number_t* count, mach_port_t* ports, exception_behavior_t* behaviors,
                       thread_state_flavor_t* flavors) {
    TableLock lock;
    const Entry* holder = holderOf(holderName, kind);
    if (holder == nullptr) {
        return kind == Kind::Task ? KERN_INVALID_TASK : KERN_INVALID_ARGUMENT;
    }
    if ((mask & ~EXC_MASK_ALL) != 0) {
        return KERN_INVALID_ARGUMENT;
    }
    listRegistrations(holder, mask, masks, count, ports, behaviors, flavors);
    return KERN_SUCCESS;
}

kern_return_t setPorts(mach_port_t holderName, Kind kind, exception_mask_t mask, mach_port_t port,
                       exception_behavior_t behavior, thread_state_flavor_t flavor) {
    // The bridge goes in ahead of the registration, so that a fault does not find a registered
    // port without the signal handlers that serve it. Clearing with a null port needs no handlers.
    if (MACH_PORT_VALID(port)) {
        installFaultBridge();
    }
    TableLock lock;
    Entry* holder = holderOf(holderName, kind);
    if (holder == nullptr) {
        return kind == Kind::Task ? KERN_INVALID_TASK : KERN_INVALID_ARGUMENT;
    }
    return installRegistration(holder, mask, port, behavior, flavor);
}

// Lists the registrations being replaced and installs the new one in one step, as one kernel call would.
kern_return_t swapPorts(mach_port_t holderName, Kind kind, exception_mask_t mask, mach_port_t port,
                        exception_behavior_t behavior, thread_state_flavor_t flavor, exception_mask_t* masks,
                        mach_msg_type_number_t* count, mach_port_t* ports, exception_behavior_t* behaviors,
                        thread_state_flavor_t* flavors) {
    if (MACH_PORT_VALID(port)) {
        installFaultBridge();
    }
    TableLock lock;
    Entry* holder = holderOf(holderName, kind);
    if (holder == nullptr) {
        return kind == Kind::Task ? KERN_INVALID_TASK : KERN_INVALID_ARGUMENT;
    }
    // Checked here although installRegistration checks again: the listing adds send rights to the
    // old ports, and if the new port is among them, its sendUser could rise from 0 to 1 and pass
    // the later test.
    Entry* target = lookup(port);
    if ((mask & ~EXC_MASK_ALL) != 0 ||
        (port != MACH_PORT_NULL && (target == nullptr || target->dead || target->sendUser == 0))) {
        return (mask & ~EXC_MASK_ALL) != 0 ? KERN_INVALID_ARGUMENT : KERN_INVALID_RIGHT;
    }
    const mach_msg_type_number_t capacity = *count;
    listRegistrations(holder, mask, masks, count, ports, behaviors, flavors);
    const kern_return_t result = installRegistration(holder, mask, port, behavior, flavor);
    if (result != KERN_SUCCESS) {
        // Nothing was replaced: hand back the rights listed for the caller.
        for (mach_msg_type_number_t index = 0; index < *count && index < capacity; index++) {
            if (Entry* listed = lookup(ports[index]); listed != nullptr) {
                dropSendUser(listed);
            }
        }
        *count = 0;
    }
    return result;
}

} // namespace

extern "C" {

kern_return_t task_get_exception_ports(task_t task, exception_mask_t mask, exception_mask_t* masks,
                                       mach_msg_type_number_t* count, mach_port_t* ports,
                                       exception_behavior_t* behaviors, thread_state_flavor_t* flavors) {
    return getPorts(task, Kind::Task, mask, masks, count, ports, behaviors, flavors);
}

kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                       exception_behavior_t behavior, thread_state_flavor_t flavor) {
    return setPorts(task, Kind::Task, mask, port, behavior, flavor);
}

// Room for EXC_TYPES_COUNT - 1 entries is enough, as a type adds at most one. With less room, old
// registrations can be replaced without being listed.
kern_return_t task_swap_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor,
                                        exception_mask_t* masks, mach_msg_type_number_t* count,
                                        mach_port_t* ports, exception_behavior_t* behaviors,
                                        thread_state_flavor_t* flavors) {
    return swapPorts(task, Kind::Task, mask, port, behavior, flavor, masks, count, ports, behaviors, flavors);
}

kern_return_t thread_get_exception_ports(thread_t thread, exception_mask_t mask, exception_mask_t* masks,
                                         mach_msg_type_number_t* count, mach_port_t* ports,
                                         exception_behavior_t* behaviors, thread_state_flavor_t* flavors) {
    return getPorts(thread, Kind::Thread, mask, masks, count, ports, behaviors, flavors);
}

kern_return_t thread_set_exception_ports(thread_t thread, exception_mask_t mask, mach_port_t port,
                                         exception_behavior_t behavior, thread_state_flavor_t flavor) {
    return setPorts(thread, Kind::Thread, mask, port, behavior, flavor);
}

kern_return_t thread_swap_exception_ports(thread_t thread, exception_mask_t mask, mach_port_t port,
                                          exception_behavior_t behavior, thread_state_flavor_t flavor,
                                          exception_mask_t* masks, mach_msg_type_number_t* count,
                                          mach_port_t* ports, exception_behavior_t* behaviors,
                                          thread_state_flavor_t* flavors) {
    return swapPorts(thread, Kind::Thread, mask, port, behavior, flavor, masks, count, ports, behaviors, flavors);
}

} // extern "C"
