/*
 * Moves a value to its target along a spring curve computed in closed form. The inner animation
 * counts evenly from 0 to 1; each tick turns that share into seconds, progress() turns the seconds
 * into a share of the distance, and setValue() stores and announces the result. A new target
 * starts the curve afresh from the current value, at rest.
 */
#include "UI/SpringAnimation.h"

#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numbers>

SpringAnimation::SpringAnimation(double initialValue, double response, double damping, QObject* parent)
    : QObject(parent)
    , m_value(initialValue)
    , m_target(initialValue)
    , m_start(initialValue)
    , m_response(response)
    , m_damping(damping)
    , m_animation(new QVariantAnimation(this))
{
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    // Rounded up to whole milliseconds: response 0.25 and damping 0.7 settle in about 0.3926 s, so
    // 393 ms.
    m_animation->setDuration(static_cast<int>(std::ceil(settlingTime(response, damping) * 1000)));
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& elapsedShare) {
        const double seconds = elapsedShare.toDouble() * settlingTime(m_response, m_damping);
        setValue(m_start + (m_target - m_start) * progress(seconds, m_response, m_damping));
    });
    // The curve only approaches the target, so the end of the run puts the value exactly on it.
    connect(m_animation, &QVariantAnimation::finished, this, [this] { setValue(m_target); });
}

void SpringAnimation::setTarget(double target)
{
    if (target == m_target)
        return;
    m_target = target;
    // Must be set before start(), since every tick measures the distance from here.
    m_start = m_value;
    m_animation->stop();
    m_animation->start();
}

void SpringAnimation::finish()
{
    // Stopping midway does not emit finished, so the target is set by hand below.
    m_animation->stop();
    setValue(m_target);
}

double SpringAnimation::progress(double seconds, double response, double damping)
{
    if (seconds <= 0)
        return 0;
    const double omega = 2 * std::numbers::pi / response;
    const double decay = damping * omega;
    // At damping 1 the formula below would divide by zero; stronger damping is treated as 1 too.
    if (damping >= 1)
        return 1 - std::exp(-omega * seconds) * (1 + omega * seconds);
    const double dampedOmega = omega * std::sqrt(1 - damping * damping);
    return 1 - std::exp(-decay * seconds)
                   * (std::cos(dampedOmega * seconds) + decay / dampedOmega * std::sin(dampedOmega * seconds));
}

double SpringAnimation::settlingTime(double response, double damping)
{
    const double omega = 2 * std::numbers::pi / response;
    // The lower bound keeps the divisor above zero when damping is 0.
    return std::log(1000.0) / (std::clamp(damping, 0.05, 1.0) * omega);
}

void SpringAnimation::setValue(double value)
{
    if (value == m_value)
        return;
    m_value = value;
    emit valueChanged(value);
}
