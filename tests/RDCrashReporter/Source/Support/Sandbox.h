#pragma once

#include <string>

// Puts every thread of the calling process in a sandbox that refuses process_vm_readv with EPERM, as container
// runtimes' default system-call filters do. False, with the reason, where this kernel or its own sandbox does not
// allow a further filter.
bool refuseProcessVmReadv(std::string* reason);
