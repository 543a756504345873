/*
 * Keeps the clicks of the current series and measures each new one against its last click for
 * distance and its first for time.
 */
#include "RoreDed/Integrations/RageClickDetector.h"

#include <cmath>

RageClickDetector::RageClickDetector(const RoreDedRageClickConfig& config)
    : thresholdPoints(config.thresholdPoints)
    , timeoutInterval(config.timeoutInterval)
    , minimumTapCount(config.minimumTapCount)
{
}

bool RageClickDetector::isRageClick(const Click& click)
{
    if (!m_clicks.empty()) {
        const Click& first = m_clicks.front();
        const Click& last = m_clicks.back();
        bool near = std::hypot(click.posX - last.posX, click.posY - last.posY) <= thresholdPoints;
        // A time before the last click's means the clock behind the timestamps was reset: a new series.
        bool soon = click.timestamp >= last.timestamp && click.timestamp - first.timestamp <= timeoutInterval;
        // With the defaults, clicks on one spot at 0, 0.6 and 1.2 seconds give no rage click: 1.2
        // exceeds 1.0, so the third opens a new series.
        if (!near || !soon)
            m_clicks.clear();
    }
    m_clicks.push_back(click);
    if (static_cast<int64_t>(m_clicks.size()) < minimumTapCount)
        return false;
    m_clicks.clear();
    return true;
}
