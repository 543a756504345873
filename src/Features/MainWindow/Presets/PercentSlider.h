#pragma once

#include <QSlider>

#include <cstdint>

// A horizontal slider whose positions are steps of a percentage, as the quality slider's twentieths are steps of 5%.
// Assistive technology reads its value as the percentage the page shows beside it (which may lie between two
// positions, for a stored quality), not as the raw position, and sets it in percent.
class PercentSlider : public QSlider {
    Q_OBJECT

public:
    PercentSlider(int percentPerStep, QWidget* parent = nullptr);

    int percentPerStep() const { return m_percentPerStep; }
    int64_t shownPercent() const { return m_shownPercent; }
    // The percentage the page shows now; assistive technology hears of a change.
    void setShownPercent(int64_t percent);

private:
    int m_percentPerStep;
    int64_t m_shownPercent = 0;
};
