#pragma once

// A list that writers change under a lock while crash-time readers walk it without any lock. Readers announce
// themselves with a reading count; a node unlinked while anyone reads is kept (and later reused) instead of freed,
// so a reader never stands on freed memory. Links are published with release stores and read with acquire loads.
// RUNS-DURING-CRASH: set_reading and next. The nasync_ operations lock and allocate: never while crashing.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace rdcrash::async {

template <typename Value>
class async_list {
public:
    struct node {
        Value value;
        std::atomic<node*> prev{nullptr};
        std::atomic<node*> next{nullptr};
        // Link of the free list; kept apart so that a reader standing on a freed node still walks the live list.
        node* free_next = nullptr;
    };

    async_list() = default;
    async_list(const async_list&) = delete;
    async_list& operator=(const async_list&) = delete;

    ~async_list() {
        free_chain(m_head.load(std::memory_order_acquire), [](node* current) { return current->next.load(); });
        free_chain(m_free, [](node* current) { return current->free_next; });
    }

    // False when no node could be allocated; the list is then unchanged.
    bool nasync_append(Value value) {
        std::lock_guard<std::mutex> lock(m_writeLock);
        node* fresh = take_node(value);
        if (fresh == nullptr) {
            return false;
        }
        if (m_tail == nullptr) {
            m_tail = fresh;
            node* expected = nullptr;
            m_head.compare_exchange_strong(expected, fresh, std::memory_order_seq_cst);
        } else {
            node* expected = nullptr;
            m_tail->next.compare_exchange_strong(expected, fresh, std::memory_order_seq_cst);
            fresh->prev.store(m_tail, std::memory_order_release);
            m_tail = fresh;
        }
        return true;
    }

    // Like nasync_append, at the head.
    bool nasync_prepend(Value value) {
        std::lock_guard<std::mutex> lock(m_writeLock);
        node* fresh = take_node(value);
        if (fresh == nullptr) {
            return false;
        }
        node* head = m_head.load(std::memory_order_acquire);
        if (head == nullptr) {
            m_tail = fresh;
            node* expected = nullptr;
            m_head.compare_exchange_strong(expected, fresh, std::memory_order_seq_cst);
        } else {
            fresh->next.store(head, std::memory_order_relaxed);
            head->prev.store(fresh, std::memory_order_release);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            m_head.compare_exchange_strong(head, fresh, std::memory_order_seq_cst);
        }
        return true;
    }

    // Unlinks the node; a node that is not in the list changes nothing. Returns whether the node memory was freed
    // (no reader was active) rather than kept for reuse.
    bool nasync_remove_node(node* target) {
        std::lock_guard<std::mutex> lock(m_writeLock);
        node* current = m_head.load(std::memory_order_acquire);
        while (current != nullptr && current != target) {
            current = current->next.load(std::memory_order_acquire);
        }
        if (current == nullptr) {
            return false;
        }
        node* previous = target->prev.load(std::memory_order_acquire);
        node* successor = target->next.load(std::memory_order_acquire);
        node* expected = target;
        if (previous == nullptr) {
            m_head.compare_exchange_strong(expected, successor, std::memory_order_seq_cst);
        } else {
            previous->next.compare_exchange_strong(expected, successor, std::memory_order_seq_cst);
        }
        if (successor != nullptr) {
            successor->prev.store(previous, std::memory_order_release);
        } else {
            m_tail = previous;
        }

        if (m_readers.load(std::memory_order_seq_cst) <= 0) {
            delete target;
            return true;
        }
        target->prev.store(nullptr, std::memory_order_release);
        target->free_next = m_free;
        m_free = target;
        return false;
    }

    void set_reading(bool reading) { m_readers.fetch_add(reading ? 1 : -1, std::memory_order_seq_cst); }

    bool has_readers() const { return m_readers.load(std::memory_order_seq_cst) > 0; }

    // The first node when `current` is none, else its successor.
    node* next(const node* current) const {
        if (current == nullptr) {
            return m_head.load(std::memory_order_seq_cst);
        }
        return current->next.load(std::memory_order_acquire);
    }

private:
    // A cleared node holding the value, reused from the free list when possible; call under the write lock.
    node* take_node(Value value) {
        node* fresh = m_free;
        if (fresh != nullptr) {
            m_free = fresh->free_next;
        } else {
            fresh = new (std::nothrow) node;
            if (fresh == nullptr) {
                return nullptr;
            }
        }
        fresh->value = value;
        fresh->prev.store(nullptr, std::memory_order_relaxed);
        fresh->next.store(nullptr, std::memory_order_relaxed);
        fresh->free_next = nullptr;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return fresh;
    }

    template <typename Next>
    static void free_chain(node* current, Next nextOf) {
        while (current != nullptr) {
            node* following = nextOf(current);
            delete current;
            current = following;
        }
    }

    std::mutex m_writeLock;
    std::atomic<node*> m_head{nullptr};
    node* m_tail = nullptr;
    std::atomic<std::int32_t> m_readers{0};
    node* m_free = nullptr;
};

} // namespace rdcrash::async
