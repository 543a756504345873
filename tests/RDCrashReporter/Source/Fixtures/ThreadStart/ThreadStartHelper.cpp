// A program that enables the crash reporter and then starts a thread in the way its first argument names, whose
// stack overflows: "pthread" (a direct call), "std-thread", "next-definition" (the pthread_create that
// dlsym(RTLD_NEXT) finds from here) and "prepared-std-thread" (a std::thread that asks for its signal stack itself).
// Built twice: against the reporter as a shared library (so that a preloaded definition may come ahead of it), and,
// with OWN_PTHREAD_CREATE, with a pthread_create of its own over the reporter's static library; each definition
// ahead of the reporter's prints a line on standard output for every thread it starts.
// Usage: ThreadStartHelper WAY BASE_DIRECTORY
#include "ThreadStartReporter.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

// The sanitizers would stop the deliberate overflow first, and end the process by exiting instead of by the signal.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}

#ifdef OWN_PTHREAD_CREATE
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    (void)!write(STDOUT_FILENO, "own pthread_create\n", 19);
    return next(thread, attributes, routine, argument);
}
#endif

extern "C" {

__attribute__((noinline)) int overflow(int depth) {
    volatile char block[1024];
    block[0] = static_cast<char>(depth);
    return overflow(depth + 1) + block[0];
}

void* overflowThread(void*) {
    overflow(0);
    return nullptr;
}

} // extern "C"

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string way = argv[1];
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (!rdcrash_test_enable_reporter(argv[2])) {
        return 3;
    }
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    pthread_t thread;
    if (way == "pthread" || way == "next-definition") {
        const Create create =
            way == "pthread" ? &pthread_create : reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
        if (create(&thread, nullptr, overflowThread, nullptr) != 0) {
            return 4;
        }
        pthread_join(thread, nullptr);
    } else if (way == "std-thread") {
        std::thread([] { overflow(0); }).join();
    } else if (way == "prepared-std-thread") {
        std::thread([] {
            rdcrash_test_prepare_thread();
            overflow(0);
        }).join();
    } else {
        return 2;
    }
    return 0;
}
