#pragma once

#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Closes a conversion batch with a desktop notification, through the freedesktop notification service on the
// session bus. Stateless: every operation is static; the bus and the error printer are parameters so tests can
// use a private bus.
class NotificationManager {
public:
    using LinePrinter = std::function<void(const std::string& line)>;

    NotificationManager() = delete;

    // The desktop has no permission prompt for notifications, so this asks whether a notification service
    // answers. When it does not, the error is printed. The answer arrives through the calling thread's event loop,
    // and tells whether the service reads markup in bodies.
    static void requestAuthorization(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                                     LinePrinter printLine = printToStandardOutput);

    // Posts one notification for a finished batch of `fileCount` files that saved `savedKB` bytes (bytes, despite
    // the name). Safe from any thread; a missing service or a refusal is not noticed.
    static void sendBatchCompletionNotification(int64_t fileCount, int64_t savedKB,
                                                const QDBusConnection& bus = QDBusConnection::sessionBus());

    // Tells that files of a batch could not be converted: the first by its file name and reason, the others by
    // their number. Safe from any thread; a missing service or a refusal is not noticed.
    static void sendBatchFailureNotification(int64_t failedCount, const std::filesystem::path& firstFile,
                                             const QString& firstError,
                                             const QDBusConnection& bus = QDBusConnection::sessionBus());

    // Whether the service on `bus` reads markup in notification bodies, as its answer to the request above said;
    // nothing before that answer. Bodies carry file names, which are text: they are escaped for a service that
    // reads markup, and for one whose answer has not come (most do read it).
    static std::optional<bool> readsBodyMarkup(const QDBusConnection& bus);

    static QString batchCompletionTitle();
    // "1 file" or "N files"; names the saved megabytes (of 1024 × 1024 bytes, the unit of the size targets and the
    // queue's sizes) with one decimal when more than 0.1 MB was saved; always a decimal point.
    static QString batchCompletionBody(int64_t fileCount, int64_t savedBytes);

    static QString batchFailureTitle();
    static QString batchFailureBody(int64_t failedCount, const std::filesystem::path& firstFile,
                                    const QString& firstError);

    static void printToStandardOutput(const std::string& line);

private:
    // `sound` names a sound of the desktop's sound theme.
    static void post(const QString& title, const QString& body, const QString& sound, const QDBusConnection& bus);
};
