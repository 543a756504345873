#pragma once

#include <string>

// Puts every thread of the calling process in a sandbox that refuses process_vm_readv with EPERM, as container
// runtimes' default system-call filters do. False, with the reason, where this kernel or its own sandbox does not
// allow a further filter.
bool refuseProcessVmReadv(std::string* reason);
// The same sandbox refusing new pipes (pipe2) too: the process can then read its own memory in no fault-proof way.
bool refuseProcessVmReadvAndPipes(std::string* reason);
