/*
 * Restricts system calls with seccomp filters, and lets another process hold and release a
 * filtered process's renames. filterSystemCalls builds and installs each filter; the refusing
 * functions make calls fail, while holdRenames returns a listener descriptor. That listener can be
 * handed over a Unix socket with sendDescriptor and receiveDescriptor. Its holder then calls
 * waitForHeldRename and passes the id it gets to releaseHeldRename. An installed filter cannot be
 * removed, so it lasts as long as the thread.
 */
#include "Support/Sandbox.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace {

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter compares this value before it
// looks at a number.
constexpr unsigned int thisArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int thisArchitecture = AUDIT_ARCH_AARCH64;
#endif

// Installs a filter that answers the given system calls with `action`, the others as usual. Returns the filter's
// result (a listener descriptor for SECCOMP_FILTER_FLAG_NEW_LISTENER), or -1 with the reason.
int filterSystemCalls(std::initializer_list<unsigned int> filtered, unsigned int action, unsigned int flags,
                      std::string* reason) {
    // On a matching architecture the jump skips the allow and goes on to load the call number; on
    // another, the call is allowed at once.
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, thisArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const unsigned int call : filtered) {
        // A match falls through to the action, and a mismatch skips it to reach the next test. Two
        // filtered calls give 4 + 2 * 2 + 1 = 9 instructions.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Without this setting the kernel refuses a filter from an unprivileged process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *reason = std::string("no_new_privs: ") + std::strerror(errno);
        return -1;
    }
    const long result = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
    if (result < 0) {
        *reason = std::string("seccomp: ") + std::strerror(errno);
    }
    return static_cast<int>(result);
}

// Every thread at once: the crash may be handled on another thread than the one that asked.
bool refuseSystemCalls(std::initializer_list<unsigned int> refused, std::string* reason) {
    // The error number travels in the low bits of the action. With TSYNC the kernel can answer a
    // positive thread id when a thread could not be brought in line, so 0 alone means success.
    return filterSystemCalls(refused, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA), SECCOMP_FILTER_FLAG_TSYNC,
                             reason) == 0;
}

} // namespace

bool refuseProcessVmReadv(std::string* reason) {
    return refuseSystemCalls({SYS_process_vm_readv}, reason);
}

bool refuseProcessVmReadvAndPipes(std::string* reason) {
    return refuseSystemCalls({SYS_process_vm_readv, SYS_pipe2}, reason);
}

// There is no TSYNC here, so the filter covers the calling thread and whatever it starts later.
// The thread sleeps in its rename, so the listener must be served from elsewhere.
int holdRenames(std::string* reason) {
    return filterSystemCalls({SYS_rename, SYS_renameat, SYS_renameat2}, SECCOMP_RET_USER_NOTIF,
                             SECCOMP_FILTER_FLAG_NEW_LISTENER, reason);
}

namespace {

// One byte with room for one descriptor beside it, as both ends of a hand-over pass it.
struct DescriptorMessage {
    // The header points into this same object, so a copy would refer to the original's buffers;
    // copying is therefore deleted.
    DescriptorMessage() {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
};

} // namespace

bool sendDescriptor(int channel, int descriptor) {
    DescriptorMessage message;
    cmsghdr* control = CMSG_FIRSTHDR(&message.header);
    control->cmsg_level = SOL_SOCKET;
    control->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserves: 20 against 24 bytes on
    // 64-bit Linux.
    control->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(control), &descriptor, sizeof descriptor);
    return sendmsg(channel, &message.header, 0) == 1;
}

int receiveDescriptor(int channel) {
    DescriptorMessage message;
    if (recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr* control = CMSG_FIRSTHDR(&message.header);
    // A byte that came without a descriptor leaves no control header, so there is nothing to copy.
    if (control == nullptr || control->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int descriptor = -1;
    std::memcpy(&descriptor, CMSG_DATA(control), sizeof descriptor);
    return descriptor;
}

std::optional<std::uint64_t> waitForHeldRename(int listener, std::chrono::seconds limit) {
    pollfd ready{listener, POLLIN, 0};
    // When the filtered process has ended, poll can report a hang-up without POLLIN, so the count
    // alone is not enough.
    if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1 ||
        (ready.revents & POLLIN) == 0) {
        return std::nullopt;
    }
    // The kernel rejects a notification buffer that is not zeroed.
    seccomp_notif notification{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) {
        return std::nullopt;
    }
    return notification.id;
}

void releaseHeldRename(int listener, std::uint64_t rename) {
    // The error and value must stay zero, because the kernel refuses them together with the
    // continue flag.
    seccomp_notif_resp response{};
    response.id = rename;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}
