#pragma once

#include <QObject>
#include <QUrl>

#include <memory>

class RoreDedSDK;

// Reports the links the application is asked to open as "Deep Link Opened", to the given client or, without
// one, to RoreDedSDK::shared() (chosen when the listener is made). A host installs it on a window: it then
// sees the platform's open-file-or-URL requests that reach the application, and the host hands it the URLs it
// receives any other way (a second launch's arguments, a D-Bus activation) through open(). File URLs are
// files, not links, and are not reported. Vemblark itself installs none.
class RoreDedDeepLinkListener final : public QObject {
    Q_OBJECT

public:
    // Parented to the window; listens for as long as the window lives.
    static RoreDedDeepLinkListener* install(QObject* window, std::shared_ptr<RoreDedSDK> client = {});

    void open(const QUrl& url);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    RoreDedDeepLinkListener(QObject* window, std::shared_ptr<RoreDedSDK> client);
    RoreDedSDK& client() const;

    std::shared_ptr<RoreDedSDK> m_client;
};
