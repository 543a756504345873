/*
 * Turns URL open requests into captured deep links. An event filter on the application object
 * passes each file-open event's URL to open(), which a host can also call directly, so both routes
 * share the same filtering and parsing before the client is called.
 */
#include "App/RoreDedDeepLinkListener.h"

#include "RoreDed/RoreDedSDK.h"

#include <QCoreApplication>
#include <QFileOpenEvent>

RoreDedDeepLinkListener* RoreDedDeepLinkListener::install(QObject* window, std::shared_ptr<RoreDedSDK> client)
{
    return new RoreDedDeepLinkListener(window, std::move(client));
}

RoreDedDeepLinkListener::RoreDedDeepLinkListener(QObject* window, std::shared_ptr<RoreDedSDK> client)
    : QObject(window)
    , m_client(std::move(client))
{
    // Open requests go to the application object, not to a window.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->installEventFilter(this);
}

RoreDedSDK& RoreDedDeepLinkListener::client() const
{
    return m_client ? *m_client : RoreDedSDK::shared();
}

void RoreDedDeepLinkListener::open(const QUrl& url)
{
    if (url.isLocalFile())
        return;
    // A URL that does not parse as a RoreDedURL gives no value and is dropped without a report.
    if (std::optional<RoreDedURL> link = RoreDedURL::parse(url.toString(QUrl::FullyEncoded).toStdString()))
        client().captureDeepLink(*link);
}

bool RoreDedDeepLinkListener::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FileOpen)
        open(static_cast<QFileOpenEvent*>(event)->url());
    return QObject::eventFilter(watched, event);
}
