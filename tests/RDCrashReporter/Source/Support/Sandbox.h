#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// Puts every thread of the calling process in a sandbox that refuses process_vm_readv with EPERM, as container
// runtimes' default system-call filters do. False, with the reason, where this kernel or its own sandbox does not
// allow a further filter.
bool refuseProcessVmReadv(std::string* reason);
// The same sandbox refusing new pipes (pipe2) too: the process can then read its own memory in no fault-proof way.
bool refuseProcessVmReadvAndPipes(std::string* reason);

// Makes every rename of the calling thread wait, inside the system call, until whoever holds the returned listener
// descriptor lets it run; -1, with the reason, where a further filter is not allowed. A held rename shows what the
// file system holds at that moment, as a debugger's stop there would.
int holdRenames(std::string* reason);
// The next held rename of the filtered process, once it is inside it; nothing when the process ended first, or
// after `limit`.
std::optional<std::uint64_t> waitForHeldRename(int listener, std::chrono::seconds limit);
// Lets the held rename run as it would have.
void releaseHeldRename(int listener, std::uint64_t rename);

// Hands a descriptor to the process at the other end of a Unix socket, which gets its own (-1 when none came).
bool sendDescriptor(int channel, int descriptor);
int receiveDescriptor(int channel);
