/*
 * Sends a report to the analytics client whenever the watched widget receives a show event. The
 * two factories differ in the name they supply and the kind of report they store; both build an
 * object that is owned by the widget and filters its events. The stored kind then selects screen()
 * or capture() when a show arrives.
 */
#include "App/RoreDedScreenViewReporter.h"

#include "RoreDed/RoreDedSDK.h"

#include <QEvent>
#include <QWidget>

// A given name is used as it stands, even an empty one; otherwise a class name such as
// app::SettingsPage yields SettingsPage, the part after the last "::".
RoreDedScreenViewReporter* RoreDedScreenViewReporter::screenView(QWidget* widget, std::optional<QString> screenName,
                                                                 std::optional<RoreDedProperties> properties,
                                                                 std::shared_ptr<RoreDedSDK> client)
{
    // The widget's class without its namespace, taken when the reporter is attached.
    QString name = screenName.value_or(QString::fromLatin1(widget->metaObject()->className()).section(QStringLiteral("::"), -1));
    return new RoreDedScreenViewReporter(widget, name, Report::screen, std::move(properties), std::move(client));
}

RoreDedScreenViewReporter* RoreDedScreenViewReporter::viewSeen(QWidget* widget, const QString& eventName,
                                                               std::optional<RoreDedProperties> properties,
                                                               std::shared_ptr<RoreDedSDK> client)
{
    return new RoreDedScreenViewReporter(widget, eventName, Report::event, std::move(properties), std::move(client));
}

RoreDedScreenViewReporter::RoreDedScreenViewReporter(QWidget* widget, QString name, Report report,
                                                     std::optional<RoreDedProperties> properties,
                                                     std::shared_ptr<RoreDedSDK> client)
    : QObject(widget)
    , m_name(name.toStdString())
    , m_report(report)
    , m_properties(std::move(properties))
    , m_client(std::move(client))
{
    widget->installEventFilter(this);
}

bool RoreDedScreenViewReporter::eventFilter(QObject* watched, QEvent* event)
{
    // Only the event's type is tested, so a show that comes from the window system, such as a
    // minimised window being restored, is reported as well.
    if (watched == parent() && event->type() == QEvent::Show) {
        RoreDedSDK& client = m_client ? *m_client : RoreDedSDK::shared();
        if (m_report == Report::screen)
            client.screen(m_name, m_properties);
        else
            client.capture(m_name, m_properties);
    }
    return QObject::eventFilter(watched, event);
}
