/*
 * Watches mouse presses across the application and passes those inside one widget's tree to a
 * detector, which decides when they form a rage click. Positions are first converted to that
 * widget's coordinates, so presses on different children can be compared.
 */
#include "App/RoreDedRageClickReporter.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

RoreDedRageClickReporter* RoreDedRageClickReporter::attach(QWidget* widget, const RoreDedRageClickConfig& config)
{
    return config.enabled ? new RoreDedRageClickReporter(widget, config) : nullptr;
}

RoreDedRageClickReporter::RoreDedRageClickReporter(QWidget* widget, const RoreDedRageClickConfig& config)
    : QObject(widget)
    , m_widget(widget)
    , m_detector(config)
{
    // The application's filter sees a press before the child under the pointer takes it.
    qApp->installEventFilter(this);
}

bool RoreDedRageClickReporter::eventFilter(QObject* watched, QEvent* event)
{
    // A quick second press arrives as a double click.
    bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
    // The application's filter also sees events for objects that are not widgets, so this check
    // must come before the cast.
    if (press && watched->isWidgetType()) {
        auto* target = static_cast<QWidget*>(watched);
        if (target == m_widget || m_widget->isAncestorOf(target)) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            QPointF position = m_widget->mapFromGlobal(mouse->globalPosition());
            // Qt's timestamps are in milliseconds: a press stamped 2500 reaches the detector as
            // 2.5 seconds.
            if (m_detector.isRageClick({position.x(), position.y(), static_cast<double>(mouse->timestamp()) / 1000.0}))
                emit rageClick(position);
        }
    }
    return QObject::eventFilter(watched, event);
}
