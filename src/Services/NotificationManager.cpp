/*
 * Builds the texts that end a batch and sends them as desktop notifications over D-Bus. The two
 * senders compose a title and a body and pass them to one common post, which does not wait for a
 * reply. The state shared between calls is a mutex-guarded map from connection name to whether
 * that service reads markup: the capability request fills it when its answer arrives, and post
 * consults it to decide on escaping. Posting before that answer works too, with the body escaped.
 */
#include "Services/NotificationManager.h"

#include "Services/PendingAnswer.h"

#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <charconv>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage notificationCall(const QString& method)
{
    return QDBusMessage::createMethodCall(service, path, interface, method);
}

// "1 file", "3 files": plain decimal digits, the noun agreeing with the number.
QString fileCountText(int64_t count)
{
    // Only exactly 1 takes the singular, so zero reads "0 files".
    const QString noun = count == 1 ? QStringLiteral(" file") : QStringLiteral(" files");
    return QString::number(static_cast<qlonglong>(count)) + noun;
}

// What each connection's notification service said about markup in bodies; batches post from their own threads.
std::mutex bodyMarkupMutex;
// A connection has no entry until its service has answered, which keeps "not known yet" apart from
// "no markup". A later answer replaces the earlier one.
std::map<QString, bool> bodyMarkupByConnection;

} // namespace

void NotificationManager::requestAuthorization(const QDBusConnection& bus, LinePrinter printLine)
{
    whenAnswered(bus.asyncCall(notificationCall(QStringLiteral("GetCapabilities"))),
                 [printLine = std::move(printLine), connection = bus.name()](const QDBusPendingCall& answered) {
                     // An error leaves the map untouched, so what an earlier answer said still
                     // stands.
                     if (answered.isError()) {
                         printLine("Notification permission error: " + answered.error().message().toStdString());
                         return;
                     }
                     const QDBusPendingReply<QStringList> capabilities(answered);
                     std::lock_guard lock(bodyMarkupMutex);
                     bodyMarkupByConnection[connection]
                         = capabilities.value().contains(QStringLiteral("body-markup"));
                 });
}

std::optional<bool> NotificationManager::readsBodyMarkup(const QDBusConnection& bus)
{
    std::lock_guard lock(bodyMarkupMutex);
    const auto found = bodyMarkupByConnection.find(bus.name());
    if (found == bodyMarkupByConnection.end())
        return std::nullopt;
    // The value is copied out while the lock is held, so no caller keeps a reference into the map.
    return found->second;
}

void NotificationManager::sendBatchCompletionNotification(int64_t fileCount, int64_t savedKB, const QDBusConnection& bus)
{
    post(batchCompletionTitle(), batchCompletionBody(fileCount, savedKB), QStringLiteral("complete"), bus);
}

void NotificationManager::sendBatchFailureNotification(int64_t failedCount, const std::filesystem::path& firstFile,
                                                       const QString& firstError, const QDBusConnection& bus)
{
    post(batchFailureTitle(), batchFailureBody(failedCount, firstFile, firstError), QStringLiteral("dialog-warning"),
         bus);
}

void NotificationManager::post(const QString& title, const QString& body, const QString& sound,
                               const QDBusConnection& bus)
{
    QDBusMessage notify = notificationCall(QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("sound-name"), sound}};
    // Notify takes its arguments by position and type: 0u travels as an unsigned integer and -1 as
    // a signed one, and another C++ type would change the signature of the call. Escaping turns a
    // file name such as a<b>.png into a&lt;b&gt;.png; it covers the body alone, and the title goes
    // out as given.
    notify << QStringLiteral("Vemblark")           // application name
           << 0u                                   // replaces no earlier notification
           << QStringLiteral("vemblark")           // the application's icon, installed with its desktop entry
           << title << (readsBodyMarkup(bus).value_or(true) ? body.toHtmlEscaped() : body)
           << QStringList()                        // actions
           << hints
           << -1;                                  // the server's own display time
    // Sent without waiting for the answer: a missing service or a refusal must not hold up the batch.
    bus.send(notify);
}

QString NotificationManager::batchCompletionTitle()
{
    return QStringLiteral("Batch Conversion Complete");
}

QString NotificationManager::batchCompletionBody(int64_t fileCount, int64_t savedBytes)
{
    const double megabytes = static_cast<double>(savedBytes) / 1024.0 / 1024.0;
    const QString files = fileCountText(fileCount);
    // The limit is tested before rounding: 104857 bytes stay just below 0.1 MB and go unmentioned,
    // while 104858 bytes pass it and read "0.1 MB". A batch that grew has a negative saving and
    // also gets the short sentence.
    if (megabytes > 0.1) {
        // One decimal rounded as printf's "%.1f" does (an exact half goes to the even digit: 0.25 MB is "0.2"),
        // but always with a decimal point: std::to_chars ignores the process locale.
        char digits[32];
        // The largest 64-bit byte count comes to 13 digits of megabytes, 15 characters with the
        // point and decimal, so the buffer cannot run out. No terminating zero is written, hence
        // the length taken from the returned pointer.
        const auto written = std::to_chars(std::begin(digits), std::end(digits), megabytes, std::chars_format::fixed, 1);
        const QString amount = QString::fromLatin1(digits, static_cast<qsizetype>(written.ptr - digits));
        return QStringLiteral("Successfully processed %1, saving %2 MB.").arg(files, amount);
    }
    return QStringLiteral("Successfully processed %1.").arg(files);
}

QString NotificationManager::batchFailureTitle()
{
    return QStringLiteral("Conversion Failed");
}

QString NotificationManager::batchFailureBody(int64_t failedCount, const std::filesystem::path& firstFile,
                                             const QString& firstError)
{
    // Both values go in through one arg call, which does not search inserted text for markers.
    // With chained calls, a file named 50%2.png would have the error text put into its name.
    const QString first = QStringLiteral("%1 could not be converted: %2")
                              .arg(QString::fromStdString(firstFile.filename().string()), firstError);
    if (failedCount == 1)
        return first;
    // The count includes the file named above and must be at least 1: a count of 2 gives "1 other
    // file", a count of 3 "2 other files".
    const int64_t others = failedCount - 1;
    return QStringLiteral("%1\n%2 other %3 could not be converted either.")
        .arg(first, QString::number(static_cast<qlonglong>(others)),
             others == 1 ? QStringLiteral("file") : QStringLiteral("files"));
}

void NotificationManager::printToStandardOutput(const std::string& line)
{
    // The line is passed as an argument, not as the format, so a percent sign in an error message
    // prints as it is. The flush makes it appear at once even when the output is a pipe or a file.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
