// A preloaded definition of pthread_create, as a profiler's: it notes every thread start on standard output and
// hands it on to the next definition in the lookup order.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    const Create next = (Create)dlsym(RTLD_NEXT, "pthread_create");
    (void)!write(STDOUT_FILENO, "interposed pthread_create\n", 26);
    return next(thread, attributes, routine, argument);
}
