#include "Support/Sandbox.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned int thisArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int thisArchitecture = AUDIT_ARCH_AARCH64;
#endif

// Installs, for every thread, a filter that answers the given system calls with EPERM.
bool refuseSystemCalls(std::initializer_list<unsigned int> refused, std::string* reason) {
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, thisArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const unsigned int call : refused) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *reason = std::string("no_new_privs: ") + std::strerror(errno);
        return false;
    }
    // Every thread at once: the crash may be handled on another thread than the one that asked.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
        *reason = std::string("seccomp: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool refuseProcessVmReadv(std::string* reason) {
    return refuseSystemCalls({SYS_process_vm_readv}, reason);
}

bool refuseProcessVmReadvAndPipes(std::string* reason) {
    return refuseSystemCalls({SYS_process_vm_readv, SYS_pipe2}, reason);
}
