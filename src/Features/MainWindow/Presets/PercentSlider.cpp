/*
 * Keeps the percentage that assistive technology reads apart from the slider's own position, and
 * announces it when it changes.
 */
#include "Features/MainWindow/Presets/PercentSlider.h"

#include "Features/MainWindow/Presets/OptionAccessibility.h"

#include <QAccessible>

PercentSlider::PercentSlider(int percentPerStep, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), m_percentPerStep(percentPerStep)
{
    installOptionAccessibility();
}

void PercentSlider::setShownPercent(int64_t percent)
{
    if (percent == m_shownPercent)
        return;
    m_shownPercent = percent;
    // The event is built only while accessibility is in use; the stored value is current either
    // way.
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent changed(this, static_cast<qlonglong>(m_shownPercent));
        QAccessible::updateAccessibility(&changed);
    }
}
