#pragma once
// Every thread the program starts through pthread_create (std::thread, and the threads of any other library) gets
// its alternate signal stack, once the reporter is enabled, before it runs any code of the program's: without one,
// a stack overflow on it could not be reported. The library defines pthread_create, which the dynamic linker binds
// ahead of the C library's (the executable's own definition, or this shared library's, comes before the C library in
// the lookup order); it starts the thread with the next definition (the C library's, or another interposer's) and a
// start routine that installs the stack first (allocating nothing; a thread that cannot have one runs without). The
// stack is released when the thread ends. A definition ahead of this one (a preloaded one, or the program's own) that
// hands its calls on through dlsym(RTLD_NEXT) still reaches it, and its threads are wrapped the same. The definition
// is weak: a program that links the static library and defines pthread_create itself keeps its own, and its threads
// reach this one only if they come here through another road. Threads that the C library starts by itself (timers,
// thrd_create) do not go through it, nor do threads started by a definition that comes after this one in the lookup
// order (what dlsym(RTLD_NEXT) finds from the executable that holds the static library).

// From now on, threads that start get their alternate stack. Threads that already run are given theirs by
// rdcrash_thread_suspension_give_alternate_stacks, called after this.
void rdcrash_thread_creation_give_alternate_stacks();
