/*
 * Serves the page size, allocation and release calls from the calling process's own memory through
 * sysconf, mmap and munmap; the task argument is ignored.
 */
#include "Platform/Mach/Mach.h"

#include <sys/mman.h>
#include <unistd.h>

extern "C" {

vm_size_t mach_vm_page_size(void) {
    return static_cast<vm_size_t>(sysconf(_SC_PAGESIZE));
}

kern_return_t vm_allocate(task_t /*task*/, vm_address_t* address, vm_size_t size, int flags) {
    if ((flags & VM_FLAGS_ANYWHERE) == 0 || size == 0) {
        return KERN_INVALID_ARGUMENT;
    }
    // The kernel maps whole zeroed pages: with 4096-byte pages, a size of 5000 takes up 8192
    // bytes.
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return KERN_RESOURCE_SHORTAGE;
    }
    *address = reinterpret_cast<vm_address_t>(pages);
    return KERN_SUCCESS;
}

kern_return_t vm_deallocate(task_t /*task*/, vm_address_t address, vm_size_t size) {
    // munmap rejects a zero length, so an empty range succeeds here instead.
    if (size == 0) {
        return KERN_SUCCESS;
    }
    return munmap(reinterpret_cast<void*>(address), size) == 0 ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
}

} // extern "C"
