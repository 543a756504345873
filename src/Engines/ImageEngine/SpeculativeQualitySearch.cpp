#include "Engines/ImageEngine/SpeculativeQualitySearch.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace {

using Outcome = QualitySearchState::Outcome;

// How many levels below the decided part of the search are encoded ahead: three levels are seven encodings,
// enough to keep eight cores busy without spending much on branches that are thrown away.
constexpr std::size_t lookaheadLevels = 3;

// A probe of the search tree, named by the outcomes that lead to it from the first probe: 'f' (fits),
// 'l' (too large) and 'x' (encoder failed, same bounds again).
struct Probe {
    float quality = 0;
    bool started = false;
    bool finished = false;
    QualityProbe result;
};

char letterOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::fits:
        return 'f';
    case Outcome::tooLarge:
        return 'l';
    case Outcome::failed:
        return 'x';
    }
    return 'x';
}

Outcome outcomeOfLetter(char letter)
{
    return letter == 'f' ? Outcome::fits : letter == 'l' ? Outcome::tooLarge : Outcome::failed;
}

float qualityAt(const std::string& path)
{
    QualitySearchState state;
    for (char letter : path)
        state.apply(outcomeOfLetter(letter), state.nextQuality());
    return state.nextQuality();
}

// An encoder that runs out of memory fails its probe; it must not end the process from a worker.
QualityProbe encodeSafely(const ImageCodecs::QualityEncoder& encodeAt, float quality)
{
    try {
        return encodeAt(quality);
    } catch (const std::bad_alloc&) {
        return QualityProbe{QualityProbe::Outcome::failed, {}};
    }
}

class SearchTree {
public:
    // Worker side: take the shallowest probe that the search may still reach and nobody is encoding.
    bool takeWork(std::string& path, float& quality)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_done)
                return false;
            if (findUnstarted(path)) {
                Probe& probe = m_probes[path];
                probe.started = true;
                quality = probe.quality;
                return true;
            }
            m_workAvailable.wait(lock);
        }
    }

    void finishWork(const std::string& path, QualityProbe result)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_probes.find(path);
        if (it == m_probes.end())
            return; // a branch the search has left meanwhile
        it->second.result = std::move(result);
        it->second.finished = true;
        m_progress.notify_all();
    }

    // Decider side: follows the real outcomes as they arrive, exactly as the one-by-one search would. Given an
    // encoder (when no worker thread could be started), it encodes each probe it needs itself.
    std::optional<TunedEncoding> decide(std::vector<float>* takenProbes, const ImageCodecs::QualityEncoder* encodeHere)
    {
        std::optional<TunedEncoding> best;
        std::unique_lock lock(m_mutex);
        while (m_decided.size() < BinarySearchQualityTuner::probeCount) {
            Probe& probe = probeAt(m_decided);
            if (encodeHere && !probe.started) {
                probe.started = true;
                lock.unlock();
                QualityProbe result = encodeSafely(*encodeHere, probe.quality);
                lock.lock();
                probe.result = std::move(result);
                probe.finished = true;
            }
            m_progress.wait(lock, [&] { return probe.finished; });
            if (takenProbes)
                takenProbes->push_back(probe.quality);
            const Outcome outcome = probe.result.outcome;
            if (outcome == Outcome::fits)
                best = TunedEncoding{std::move(probe.result.bytes), probe.quality};
            m_decided.push_back(letterOf(outcome));
            dropUnreachable();
            m_workAvailable.notify_all();
        }
        m_done = true;
        m_workAvailable.notify_all();
        return best;
    }

private:
    Probe& probeAt(const std::string& path)
    {
        auto [it, inserted] = m_probes.try_emplace(path);
        if (inserted)
            it->second.quality = qualityAt(path);
        return it->second;
    }

    // Breadth first below the decided path: the decided probe itself, then its two possible successors, then
    // their four, never beyond the search's last probe. Failure branches are not guessed; a failure is followed
    // once it has happened.
    bool findUnstarted(std::string& found)
    {
        const std::size_t depthLimit =
            std::min<std::size_t>(lookaheadLevels, BinarySearchQualityTuner::probeCount - m_decided.size());
        std::vector<std::string> level{m_decided};
        for (std::size_t depth = 0; depth < depthLimit; ++depth) {
            std::vector<std::string> next;
            for (const std::string& path : level) {
                if (!probeAt(path).started) {
                    found = path;
                    return true;
                }
                next.push_back(path + 'f');
                next.push_back(path + 'l');
            }
            level = std::move(next);
        }
        return false;
    }

    // Probes off the decided path can no longer matter; their encodings are freed at once.
    void dropUnreachable()
    {
        std::erase_if(m_probes, [&](const auto& entry) { return !entry.first.starts_with(m_decided); });
    }

    std::mutex m_mutex;
    std::condition_variable m_workAvailable;
    std::condition_variable m_progress;
    std::map<std::string, Probe> m_probes;
    std::string m_decided;
    bool m_done = false;
};

} // namespace

std::optional<TunedEncoding> speculativeQualitySearch(const ImageCodecs::QualityEncoder& encodeAt,
                                                      int concurrentEncodes, std::vector<float>* takenProbes)
{
    SearchTree tree;
    std::vector<std::jthread> workers;
    workers.reserve(concurrentEncodes);
    for (int i = 0; i < concurrentEncodes; ++i) {
        // Fewer workers than asked for, when the system refuses more threads, only make the search slower.
        try {
            workers.emplace_back([&] {
                std::string path;
                float quality = 0;
                while (tree.takeWork(path, quality))
                    tree.finishWork(path, encodeSafely(encodeAt, quality));
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    return tree.decide(takenProbes, workers.empty() ? &encodeAt : nullptr);
}
