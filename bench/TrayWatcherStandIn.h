#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>

#include <chrono>
#include <mutex>
#include <optional>

// The tray's side of a StatusNotifierItem desktop on a private session bus: it owns the watcher's name, says a
// host is registered, and notes the moment an item registers, when a host would start to show its icon.
class TrayWatcherStandIn : public QDBusVirtualObject {
public:
    struct Registration {
        std::chrono::steady_clock::time_point when;
        QString service;
        QString path;
    };

    explicit TrayWatcherStandIn(const QString& busAddress);
    ~TrayWatcherStandIn() override;

    // False when the bus could not be reached or the watcher's name is taken.
    bool isServing() const { return m_serving; }
    // The bus the watcher is on, for calls to the registered item.
    QDBusConnection& connection() { return m_connection; }
    // Forgets earlier registrations: the next launch's item is the one reported.
    void forget();
    std::optional<Registration> registration() const;

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

private:
    QDBusConnection m_connection;
    bool m_serving = false;
    mutable std::mutex m_mutex;
    std::optional<Registration> m_registration;
};
