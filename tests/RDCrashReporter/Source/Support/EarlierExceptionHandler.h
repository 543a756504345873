#pragma once

// Registers, for the whole task, an exception handler on a thread of its own, ahead of a reporter enabled after it:
// for every request it is forwarded it prints "earlier <type> <code>", calls `beforeDeclining` (when given) and
// declines it. A test program's way to run its own code inside a crash before the reporter writes.
void registerEarlierExceptionHandler(void (*beforeDeclining)());
