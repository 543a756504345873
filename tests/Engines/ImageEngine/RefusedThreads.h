#pragma once

#include <pthread.h>
#include <system_error>
#include <thread>

// While it lives, the system refuses every new thread: the default stack is made far larger than any machine can
// map, as a process that has run out of memory or threads would find. Only for tests that start no thread of
// their own meanwhile.
class RefusedThreads {
public:
    RefusedThreads()
    {
        pthread_getattr_default_np(&m_original);
        pthread_attr_t huge;
        pthread_getattr_default_np(&huge);
        pthread_attr_setstacksize(&huge, std::size_t(1) << 56); // more than the whole address space
        const bool set = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
        try {
            std::thread([] {}).join();
        } catch (const std::system_error&) {
            m_refusing = set;
        }
    }
    ~RefusedThreads()
    {
        pthread_setattr_default_np(&m_original);
        pthread_attr_destroy(&m_original);
    }
    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;

    bool refusing() const { return m_refusing; }

private:
    pthread_attr_t m_original;
    bool m_refusing = false;
};
