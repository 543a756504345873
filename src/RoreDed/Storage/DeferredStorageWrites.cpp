/*
 * A thread-local pointer names the outermost guard, which collects the thread's flushes and runs
 * them in order on destruction.
 */
#include "RoreDed/Storage/DeferredStorageWrites.h"

namespace {

thread_local DeferredStorageWrites* outermostOfThread = nullptr;

} // namespace

DeferredStorageWrites::DeferredStorageWrites() : m_outermost(outermostOfThread == nullptr)
{
    if (m_outermost)
        outermostOfThread = this;
}

DeferredStorageWrites::~DeferredStorageWrites()
{
    if (!m_outermost)
        return;
    // Cleared first, so a flush that calls flushLater runs at once instead of growing the list
    // being iterated.
    outermostOfThread = nullptr;
    for (const std::function<void()>& flush : m_flushes)
        flush();
}

void DeferredStorageWrites::flushLater(std::function<void()> flush)
{
    if (outermostOfThread)
        outermostOfThread->m_flushes.push_back(std::move(flush));
    else
        flush();
}
