#pragma once

#include <QObject>

class QVariantAnimation;

// A value that follows its target like a damped spring: `response` is the period of the undamped spring in
// seconds, `damping` the damping fraction (1 settles without overshoot, less overshoots a little). A new target
// restarts the motion from wherever the value is.
class SpringAnimation final : public QObject {
    Q_OBJECT
public:
    SpringAnimation(double initialValue, double response, double damping, QObject* parent = nullptr);

    double value() const { return m_value; }
    double target() const { return m_target; }

    void setTarget(double target);
    // Jumps to the target at once, as when animations are off.
    void finish();

    // The spring's progress from 0 to 1 after `seconds`, for a spring of `response` and `damping`.
    static double progress(double seconds, double response, double damping);
    // Seconds until the spring is within a thousandth of its target for good.
    static double settlingTime(double response, double damping);

signals:
    void valueChanged(double value);

private:
    void setValue(double value);

    double m_value;
    double m_target;
    double m_start;
    const double m_response;
    const double m_damping;
    QVariantAnimation* m_animation;
};
