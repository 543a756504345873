#pragma once

#include <atomic>
#include <functional>

// A descriptor whose open file description marks this process to others (a lock taken through it). A child forked
// without exec closes its copy at once, in its fork handler, so that the mark never outlives the process that made
// it, and holds none from then on. The descriptors of every holder live in one table, so that the child writes a
// single page for all of them rather than a page of each holder's.
class MarkingDescriptor {
public:
    MarkingDescriptor() = default;
    // Holds the descriptor that `open` gives (-1 for none), with no fork between the two. With the table full (a
    // thousand marks at once), the descriptor is closed and this holds none.
    explicit MarkingDescriptor(const std::function<int()>& open);
    // Closes it.
    ~MarkingDescriptor();
    MarkingDescriptor(const MarkingDescriptor&) = delete;
    MarkingDescriptor& operator=(const MarkingDescriptor&) = delete;

    // The descriptor, or -1: none, closed, or this is a child forked since.
    int get() const;
    // Runs `beforeClosing` on the descriptor (unlocking it, say) and closes it, with no fork in between; once, from
    // any thread.
    void close(const std::function<void(int descriptor)>& beforeClosing = {});

private:
    std::atomic<int> m_slot{-1};
};
