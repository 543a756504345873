#pragma once
// The running program's file. Never used while crashing.
#include <string>

// The kernel's link at /proc/self/exe; without /proc (a tmpfs mounted over it, a sandbox), the path the program was
// started by (the auxiliary vector's AT_EXECFN), made absolute at the first call, which enabling makes (a relative
// path names the file from the folder current then). Empty when neither is known.
std::string rdcrash_nasync_executable_path();
