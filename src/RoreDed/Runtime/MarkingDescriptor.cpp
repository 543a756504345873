#include "RoreDed/Runtime/MarkingDescriptor.h"

#include "RoreDed/Runtime/ForkGate.h"

#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int slotCount = 1024;
constexpr int freeSlot = -2;
constexpr int closedSlot = -1; // held, but closed at a fork

// The table, one page written in full as the library loads: a child reads it without a fault, and writes it only
// when it holds a descriptor.
struct alignas(4096) Slots {
    Slots()
    {
        for (std::atomic<int>& slot : descriptors)
            slot.store(freeSlot, std::memory_order_relaxed);
        pthread_atfork(nullptr, nullptr, closeInChild);
    }

    // Closes and forgets, nothing else.
    static void closeInChild();

    std::atomic<int> descriptors[slotCount];
};

Slots s_slots;

void Slots::closeInChild()
{
    for (std::atomic<int>& slot : s_slots.descriptors) {
        int descriptor = slot.load(std::memory_order_relaxed);
        if (descriptor >= 0) {
            ::close(descriptor);
            slot.store(closedSlot, std::memory_order_relaxed);
        }
    }
}

// Holds the fork gate: a descriptor is open only while it is in the table.
class NoFork {
public:
    NoFork() { ForkGate::enterForLock(); }
    ~NoFork() { ForkGate::leave(); }
    NoFork(const NoFork&) = delete;
    NoFork& operator=(const NoFork&) = delete;
};

} // namespace

MarkingDescriptor::MarkingDescriptor(const std::function<int()>& open)
{
    NoFork noFork;
    int descriptor = open();
    if (descriptor < 0)
        return;
    for (int slot = 0; slot < slotCount; ++slot) {
        int expected = freeSlot;
        if (s_slots.descriptors[slot].compare_exchange_strong(expected, descriptor)) {
            m_slot = slot;
            return;
        }
    }
    ::close(descriptor);
}

MarkingDescriptor::~MarkingDescriptor()
{
    close();
}

int MarkingDescriptor::get() const
{
    int slot = m_slot.load();
    if (slot < 0)
        return -1;
    int descriptor = s_slots.descriptors[slot].load();
    return descriptor >= 0 ? descriptor : -1;
}

void MarkingDescriptor::close(const std::function<void(int)>& beforeClosing)
{
    int slot = m_slot.exchange(-1);
    if (slot < 0)
        return;
    NoFork noFork;
    int descriptor = s_slots.descriptors[slot].load();
    if (descriptor >= 0) {
        if (beforeClosing)
            beforeClosing(descriptor);
        ::close(descriptor);
    }
    s_slots.descriptors[slot].store(freeSlot);
}
