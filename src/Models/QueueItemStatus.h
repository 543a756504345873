#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

// Where a queue item stands, with the data that belongs to that state. Two statuses are equal only when they are
// the same state with equal data.
class QueueItemStatus {
public:
    struct Processing {
        int64_t completed = 0;
        int64_t total = 0;
        bool operator==(const Processing&) const = default;
    };
    struct Completed {
        std::filesystem::path outputURL;
        bool operator==(const Completed&) const = default;
    };
    struct Failed {
        std::string errorMessage;  // shown to the user unchanged
        bool operator==(const Failed&) const = default;
    };
    struct Queued {
        bool operator==(const Queued&) const = default;
    };
    using State = std::variant<Processing, Completed, Failed, Queued>;

    static QueueItemStatus queued() { return QueueItemStatus(Queued{}); }
    static QueueItemStatus processing(int64_t completed, int64_t total) { return QueueItemStatus(Processing{completed, total}); }
    static QueueItemStatus completed(std::filesystem::path outputURL) { return QueueItemStatus(Completed{std::move(outputURL)}); }
    static QueueItemStatus failed(std::string errorMessage) { return QueueItemStatus(Failed{std::move(errorMessage)}); }

    bool isQueued() const { return std::holds_alternative<Queued>(m_state); }
    // Completed and failed are final: no batch changes an item that has ended.
    bool hasEnded() const { return asCompleted() || asFailed(); }
    // The state's data, or null when the status is in another state.
    const Processing* asProcessing() const { return std::get_if<Processing>(&m_state); }
    const Completed* asCompleted() const { return std::get_if<Completed>(&m_state); }
    const Failed* asFailed() const { return std::get_if<Failed>(&m_state); }
    const State& state() const { return m_state; }

    bool operator==(const QueueItemStatus&) const = default;

private:
    explicit QueueItemStatus(State state) : m_state(std::move(state)) {}

    State m_state;
};
