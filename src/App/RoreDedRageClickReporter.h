#pragma once

#include "RoreDed/Integrations/RageClickDetector.h"

#include <QObject>
#include <QPointF>

class QWidget;

// Feeds every mouse press in a widget, its children included, to a rage-click detector made from the
// configuration, as RoreDedScreenViewReporter feeds a widget's shows to the client, and signals each rage click.
// Positions are the widget's own, in device-independent pixels; times are the events' own. Vemblark attaches
// none; it is for host applications.
class RoreDedRageClickReporter final : public QObject {
    Q_OBJECT

public:
    // Null when the configuration is switched off: nothing is watched then.
    static RoreDedRageClickReporter* attach(QWidget* widget, const RoreDedRageClickConfig& config = {});

signals:
    // Where the click that completed a rage click landed.
    void rageClick(QPointF position);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    RoreDedRageClickReporter(QWidget* widget, const RoreDedRageClickConfig& config);

    QWidget* const m_widget;
    RageClickDetector m_detector;
};
