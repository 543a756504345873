#pragma once

#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/MarkingDescriptor.h"

#include <optional>

// Marks a queue object's presence on its folder for as long as it lives, so that a sender can tell whether another
// queue object, of this process or another, may be writing records into the folder: a shared lock on a byte of the
// folder, owned by an open file description of its own (independent of the flock of QueueSenderLock), which the
// kernel drops with its holder. A child forked without exec marks itself with a description of its own.
class QueueFolderPresence {
public:
    // On the folder open as `folder`.
    explicit QueueFolderPresence(int folder);
    QueueFolderPresence(const QueueFolderPresence&) = delete;
    QueueFolderPresence& operator=(const QueueFolderPresence&) = delete;

    // Whether another queue object is on the folder now; false when presence cannot be told.
    bool othersPresent() const;

private:
    void markAgainInChild(bool clientWorks);

    const int m_folder; // the queue's, open as long as the queue
    std::optional<MarkingDescriptor> m_mark;
    ForkHook m_forkHook{[this](bool clientWorks) { markAgainInChild(clientWorks); }};
};
