#pragma once

// An in-process Mach layer: port names with send, send-once and receive rights and their reference counts, port
// sets, task and thread exception ports, mach_msg, and the exception RPCs. Linux has no Mach; the layer keeps
// every port of this one task in a fixed table, so nothing here touches the heap. A fault bridge
// (MachFaultBridge.h) turns fatal signals into exception requests sent to the registered exception ports.
//
// RUNS-DURING-CRASH: every routine of this header is async-signal-safe. The table is guarded by a spin lock held
// only for short, non-blocking sections with every signal blocked, so a signal handler never finds its own thread
// holding it and no holder ever waits while holding it; waits (receive) happen outside the lock on a futex.

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t mach_port_t;
typedef mach_port_t mach_port_name_t;
typedef mach_port_t task_t;
typedef mach_port_t thread_t;
typedef int kern_return_t;
typedef int mach_msg_return_t;
typedef uint32_t mach_msg_bits_t;
typedef uint32_t mach_msg_size_t;
typedef int32_t mach_msg_id_t;
typedef uint32_t mach_msg_option_t;
typedef uint32_t mach_msg_timeout_t;
typedef uint32_t mach_msg_type_name_t;
typedef uint32_t mach_port_right_t;
typedef int32_t mach_port_delta_t;
typedef uint32_t mach_port_urefs_t;
typedef uint32_t mach_port_type_t;
typedef int exception_type_t;
typedef int32_t exception_data_type_t;
typedef int64_t mach_exception_data_type_t;
typedef uint32_t exception_mask_t;
typedef int exception_behavior_t;
typedef int thread_state_flavor_t;
typedef uint32_t natural_t;
typedef uint32_t mach_msg_type_number_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;

#define MACH_PORT_NULL ((mach_port_t)0)
#define MACH_PORT_DEAD ((mach_port_t)~0u)
#define MACH_PORT_VALID(name) ((name) != MACH_PORT_NULL && (name) != MACH_PORT_DEAD)

// Return codes.
#define KERN_SUCCESS 0
#define KERN_INVALID_ADDRESS 1
#define KERN_PROTECTION_FAILURE 2
#define KERN_NO_SPACE 3
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5
#define KERN_RESOURCE_SHORTAGE 6
#define KERN_MEMORY_ERROR 10
#define KERN_ALREADY_IN_SET 11
#define KERN_NOT_IN_SET 12
#define KERN_INVALID_NAME 15
#define KERN_INVALID_TASK 16
#define KERN_INVALID_RIGHT 17
#define KERN_INVALID_VALUE 18
#define KERN_UREFS_OVERFLOW 19
#define KERN_INVALID_CAPABILITY 20
#define MACH_MSG_SUCCESS 0
#define MACH_SEND_INVALID_DEST 0x10000003
#define MACH_SEND_TIMED_OUT 0x10000004
#define MACH_SEND_MSG_TOO_SMALL 0x10000008
#define MACH_SEND_INVALID_REPLY 0x10000009
#define MACH_SEND_INVALID_RIGHT 0x1000000a
#define MACH_SEND_NO_BUFFER 0x1000000d
#define MACH_SEND_TOO_LARGE 0x1000000e
#define MACH_SEND_INVALID_HEADER 0x10000010
#define MACH_RCV_INVALID_NAME 0x10004002
#define MACH_RCV_TIMED_OUT 0x10004003
#define MACH_RCV_TOO_LARGE 0x10004004
#define MACH_RCV_PORT_DIED 0x10004009

// Rights and their type bits.
#define MACH_PORT_RIGHT_SEND 0
#define MACH_PORT_RIGHT_RECEIVE 1
#define MACH_PORT_RIGHT_SEND_ONCE 2
#define MACH_PORT_RIGHT_PORT_SET 3
#define MACH_PORT_RIGHT_DEAD_NAME 4
#define MACH_PORT_TYPE_SEND (1u << 16)
#define MACH_PORT_TYPE_RECEIVE (1u << 17)
#define MACH_PORT_TYPE_SEND_ONCE (1u << 18)
#define MACH_PORT_TYPE_PORT_SET (1u << 19)
#define MACH_PORT_TYPE_DEAD_NAME (1u << 20)

// Message header dispositions and options.
#define MACH_MSG_TYPE_MOVE_RECEIVE 16
#define MACH_MSG_TYPE_MOVE_SEND 17
#define MACH_MSG_TYPE_MOVE_SEND_ONCE 18
#define MACH_MSG_TYPE_COPY_SEND 19
#define MACH_MSG_TYPE_MAKE_SEND 20
#define MACH_MSG_TYPE_MAKE_SEND_ONCE 21
#define MACH_MSG_TYPE_PORT_SEND MACH_MSG_TYPE_MOVE_SEND
#define MACH_MSG_TYPE_PORT_SEND_ONCE MACH_MSG_TYPE_MOVE_SEND_ONCE
#define MACH_MSGH_BITS(remote, local) ((remote) | ((local) << 8))
#define MACH_MSGH_BITS_REMOTE(bits) ((bits) & 0x1fu)
#define MACH_MSGH_BITS_LOCAL(bits) (((bits) >> 8) & 0x1fu)
#define MACH_MSGH_BITS_COMPLEX 0x80000000u
#define MACH_MSG_PORT_DESCRIPTOR 0
#define MACH_SEND_MSG 0x00000001u
#define MACH_RCV_MSG 0x00000002u
#define MACH_RCV_LARGE 0x00000004u
#define MACH_SEND_TIMEOUT 0x00000010u
#define MACH_RCV_TIMEOUT 0x00000100u
#define MACH_MSG_TIMEOUT_NONE 0u

// Notifications.
#define MACH_NOTIFY_NO_SENDERS 70
#define MACH_NOTIFY_SEND_ONCE 71

// Exceptions, their masks and behaviours.
#define EXC_BAD_ACCESS 1
#define EXC_BAD_INSTRUCTION 2
#define EXC_ARITHMETIC 3
#define EXC_EMULATION 4
#define EXC_SOFTWARE 5
#define EXC_BREAKPOINT 6
#define EXC_GUARD 12
#define EXC_TYPES_COUNT 14
#define EXC_MASK_BAD_ACCESS (1u << EXC_BAD_ACCESS)
#define EXC_MASK_BAD_INSTRUCTION (1u << EXC_BAD_INSTRUCTION)
#define EXC_MASK_ARITHMETIC (1u << EXC_ARITHMETIC)
#define EXC_MASK_SOFTWARE (1u << EXC_SOFTWARE)
#define EXC_MASK_BREAKPOINT (1u << EXC_BREAKPOINT)
#define EXC_MASK_GUARD (1u << EXC_GUARD)
#define EXC_MASK_ALL 0x3ffeu
#define EXCEPTION_DEFAULT 1
#define EXCEPTION_STATE 2
#define EXCEPTION_STATE_IDENTITY 3
#define MACH_EXCEPTION_CODES 0x80000000
// Codes of this machine's exceptions, as its kernel reports them.
#define EXC_I386_INVOP 1
#define EXC_I386_DIV 1
#define EXC_I386_INTO 2
#define EXC_I386_EXTERR 5
// The subcode of a floating-point error: the status flag of its cause, as the x87 status word and MXCSR hold it.
#define EXC_I386_FP_INVALID 0x01
#define EXC_I386_FP_DENORMAL 0x02
#define EXC_I386_FP_DIVIDE_BY_ZERO 0x04
#define EXC_I386_FP_OVERFLOW 0x08
#define EXC_I386_FP_UNDERFLOW 0x10
#define EXC_I386_FP_INEXACT 0x20
#define EXC_I386_SGL 1
#define EXC_I386_BPT 2
#define EXC_I386_GPFLT 13
#define EXC_I386_ALIGNFLT 17
#define EXC_UNIX_BAD_SYSCALL 0x10000

// Thread states: the 64-bit general registers of this machine, and the largest state in words.
#define x86_THREAD_STATE64 4
#define x86_THREAD_STATE64_COUNT 42
#define THREAD_STATE_MAX 1296

typedef struct {
    mach_msg_bits_t msgh_bits;
    mach_msg_size_t msgh_size;
    mach_port_t msgh_remote_port;
    mach_port_t msgh_local_port;
    mach_port_name_t msgh_voucher_port;
    mach_msg_id_t msgh_id;
} mach_msg_header_t;

typedef struct {
    uint32_t msgh_descriptor_count;
} mach_msg_body_t;

typedef struct {
    mach_port_t name;
    uint32_t pad1;
    uint16_t pad2;
    uint8_t disposition;
    uint8_t type;
} mach_msg_port_descriptor_t;

typedef struct {
    uint32_t msgh_trailer_type;
    uint32_t msgh_trailer_size;
} mach_msg_trailer_t;

typedef struct {
    unsigned char mig_vers, if_vers, reserved1, mig_encoding, int_rep, char_rep, float_rep, reserved2;
} NDR_record_t;

// The data representation of this machine: little-endian integers, ASCII, IEEE floats.
extern const NDR_record_t NDR_record;

// The task and its threads.
task_t mach_task_self(void);
// A send right to the calling thread's port; the caller owns one reference.
thread_t mach_thread_self(void);
// The port of a thread of this process (no reference added).
thread_t pthread_mach_thread_np(pthread_t thread);
// This platform's kernel id of a thread port's thread, known once the thread has asked for its own port (or
// faulted); 0 otherwise.
pid_t mach_thread_kernel_id(thread_t thread);

// Names and rights.
kern_return_t mach_port_allocate(task_t task, mach_port_right_t right, mach_port_name_t* name);
kern_return_t mach_port_insert_right(task_t task, mach_port_name_t name, mach_port_t port,
                                     mach_msg_type_name_t disposition);
kern_return_t mach_port_mod_refs(task_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta);
kern_return_t mach_port_deallocate(task_t task, mach_port_name_t name);
kern_return_t mach_port_get_refs(task_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_urefs_t* refs);
kern_return_t mach_port_type(task_t task, mach_port_name_t name, mach_port_type_t* type);
kern_return_t mach_port_move_member(task_t task, mach_port_name_t member, mach_port_name_t after);
kern_return_t mach_port_request_notification(task_t task, mach_port_name_t name, int32_t variant,
                                             mach_port_urefs_t sync, mach_port_t notify,
                                             mach_msg_type_name_t disposition, mach_port_t* previous);

// Exception ports. Every out-array holds up to *count entries; *count returns the entries filled.
kern_return_t task_get_exception_ports(task_t task, exception_mask_t mask, exception_mask_t* masks,
                                       mach_msg_type_number_t* count, mach_port_t* ports,
                                       exception_behavior_t* behaviors, thread_state_flavor_t* flavors);
kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                       exception_behavior_t behavior, thread_state_flavor_t flavor);
kern_return_t task_swap_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor,
                                        exception_mask_t* masks, mach_msg_type_number_t* count,
                                        mach_port_t* ports, exception_behavior_t* behaviors,
                                        thread_state_flavor_t* flavors);
kern_return_t thread_get_exception_ports(thread_t thread, exception_mask_t mask, exception_mask_t* masks,
                                         mach_msg_type_number_t* count, mach_port_t* ports,
                                         exception_behavior_t* behaviors, thread_state_flavor_t* flavors);
kern_return_t thread_set_exception_ports(thread_t thread, exception_mask_t mask, mach_port_t port,
                                         exception_behavior_t behavior, thread_state_flavor_t flavor);
kern_return_t thread_swap_exception_ports(thread_t thread, exception_mask_t mask, mach_port_t port,
                                          exception_behavior_t behavior, thread_state_flavor_t flavor,
                                          exception_mask_t* masks, mach_msg_type_number_t* count,
                                          mach_port_t* ports, exception_behavior_t* behaviors,
                                          thread_state_flavor_t* flavors);

// The registers of a thread that is stopped in a fault waiting for its exception reply (x86_THREAD_STATE64
// only); any other thread or flavour is KERN_FAILURE or KERN_INVALID_ARGUMENT.
kern_return_t thread_get_state(thread_t thread, thread_state_flavor_t flavor, natural_t* state,
                               mach_msg_type_number_t* count);

// Messages.
mach_msg_return_t mach_msg(mach_msg_header_t* message, mach_msg_option_t option, mach_msg_size_t sendSize,
                           mach_msg_size_t receiveSize, mach_port_name_t receiveName, mach_msg_timeout_t timeout,
                           mach_port_name_t notify);

// Whole pages of anonymous memory.
kern_return_t vm_allocate(task_t task, vm_address_t* address, vm_size_t size, int flags);
kern_return_t vm_deallocate(task_t task, vm_address_t address, vm_size_t size);
#define VM_FLAGS_ANYWHERE 1
vm_size_t mach_vm_page_size(void);

// The exception RPCs: each sends one request to `port` and waits for its reply, returning the reply's code (or
// the failure of the exchange). The state variants return the handler's new state through newState.
kern_return_t exception_raise(mach_port_t port, thread_t thread, task_t task, exception_type_t exception,
                              const exception_data_type_t* codes, mach_msg_type_number_t codeCount);
kern_return_t exception_raise_state(mach_port_t port, exception_type_t exception,
                                    const exception_data_type_t* codes, mach_msg_type_number_t codeCount,
                                    thread_state_flavor_t* flavor, const natural_t* oldState,
                                    mach_msg_type_number_t oldStateCount, natural_t* newState,
                                    mach_msg_type_number_t* newStateCount);
kern_return_t exception_raise_state_identity(mach_port_t port, thread_t thread, task_t task,
                                             exception_type_t exception, const exception_data_type_t* codes,
                                             mach_msg_type_number_t codeCount, thread_state_flavor_t* flavor,
                                             const natural_t* oldState, mach_msg_type_number_t oldStateCount,
                                             natural_t* newState, mach_msg_type_number_t* newStateCount);
kern_return_t mach_exception_raise(mach_port_t port, thread_t thread, task_t task, exception_type_t exception,
                                   const mach_exception_data_type_t* codes, mach_msg_type_number_t codeCount);

// The server side: sends the 36-byte reply to an exception request (its reply right, id + 100, the NDR record and
// the code). The state behaviours' longer replies are built by their servers.
mach_msg_return_t mach_exception_reply(const mach_msg_header_t* request, kern_return_t code);

#ifdef __cplusplus
}
#endif
