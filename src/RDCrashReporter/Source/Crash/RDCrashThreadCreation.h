#pragma once
// Every thread the program starts through pthread_create (std::thread, and the threads of any other library) gets
// its alternate signal stack, once the reporter is enabled, before it runs any code of the program's: without one,
// a stack overflow on it could not be reported. The library defines pthread_create, which the dynamic linker binds
// ahead of the C library's for the whole process (the executable's own definition, or this shared library's, comes
// before the C library in the lookup order); it starts the thread with the C library's pthread_create and a start
// routine that installs the stack first (allocating nothing; a thread that cannot have one runs without). The stack
// is released when the thread ends. Threads that the C library
// starts by itself (for timers, for instance) do not go through it, and neither do threads started while another
// definition comes first (a sanitizer's runtime): those start unchanged.

// From now on, threads that start get their alternate stack. Threads that already run are given theirs by
// rdcrash_thread_suspension_give_alternate_stacks, called after this.
void rdcrash_thread_creation_give_alternate_stacks();
