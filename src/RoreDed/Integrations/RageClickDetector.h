#pragma once

#include <cstdint>
#include <vector>

// When clicks count as a rage click: at least `minimumTapCount` clicks, each within `thresholdPoints` of the one
// before and within `timeoutInterval` seconds of the first.
class RoreDedRageClickConfig {
public:
    bool enabled = true;
    double thresholdPoints = 30.0;
    double timeoutInterval = 1.0;
    int64_t minimumTapCount = 3;
};

// Tells a rage click (the same spot clicked again and again in a short time) from the clicks it is fed, one at a
// time, in the order they happened. Not safe to feed from two threads at once.
class RageClickDetector {
public:
    struct Click {
        double posX = 0;      // points
        double posY = 0;      // points
        double timestamp = 0; // seconds, on any clock that does not jump
    };

    explicit RageClickDetector(const RoreDedRageClickConfig& config = {});

    // Records the click; true when it completes a rage click. The series then starts again, so one burst of
    // clicks is one rage click however long it goes on.
    bool isRageClick(const Click& click);

    const std::vector<Click>& clicks() const { return m_clicks; }

    const double thresholdPoints;
    const double timeoutInterval;
    const int64_t minimumTapCount;

private:
    std::vector<Click> m_clicks;
};
