/*
 * Checks the wording of batch notifications and how they reach the desktop's notification service
 * over D-Bus. The text tests call the body builders directly, while the fixture tests post through
 * m_application to a recording service, which can be reached only after ownNotificationService().
 * Messages arrive after the posting call has returned, so tests wait with waitUntil before they
 * read what was recorded. Permission errors travel the other way, through a line printer into
 * m_printed.
 */
#include "Services/NotificationManager.h"

#include "DesktopBusFixture.h"
#include "Support/CommaDecimalLocale.h"

#include <QDBusConnectionInterface>
#include <QLocale>

#include <thread>

namespace {

class NotificationManagerTest : public DesktopBusFixture {
protected:
    // The printer keeps a pointer to this fixture, so it must not be called after the test's
    // fixture object is gone.
    NotificationManager::LinePrinter recordLines()
    {
        return [this](const std::string& line) { m_printed.push_back(line); };
    }

    // GoogleTest builds a new fixture object for each test, so this starts out empty every time.
    std::vector<std::string> m_printed;
};

TEST(NotificationText, BodyNamesTheSavedMegabytesOnlyAboveATenth)
{
    struct Case {
        int64_t files;
        int64_t savedBytes;
        const char* body;
    };
    // A megabyte here is 1,048,576 bytes, so a tenth is 104,857.6: 104,857 bytes leave the saving
    // out and 104,858 show 0.1 MB. Zero and negative savings are left out as well. 1,101,005 bytes
    // lie just above 1.05 MB and round up to 1.1, while 262,144 are exactly 0.25 and give 0.2.
    // Large numbers get no grouping marks, as 12345 and 1552.0 show.
    const Case cases[] = {
        {3, 5'242'880, "Successfully processed 3 files, saving 5.0 MB."},
        {3, 104'857, "Successfully processed 3 files."},
        {3, 104'858, "Successfully processed 3 files, saving 0.1 MB."},
        {2, 0, "Successfully processed 2 files."},
        {2, -9'000'000, "Successfully processed 2 files."},
        {12345, 1'627'389'952, "Successfully processed 12345 files, saving 1552.0 MB."},
        {4, 1'101'005, "Successfully processed 4 files, saving 1.1 MB."},
        {1, 0, "Successfully processed 1 file."},
        {1, 5'242'880, "Successfully processed 1 file, saving 5.0 MB."},
        // Exact halves round as printf's "%.1f" rounds them: to the even digit.
        {2, 262'144, "Successfully processed 2 files, saving 0.2 MB."},
        {2, 786'432, "Successfully processed 2 files, saving 0.8 MB."},
        {2, 1'310'720, "Successfully processed 2 files, saving 1.2 MB."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NotificationManager::batchCompletionBody(c.files, c.savedBytes).toStdString(), c.body);
}

TEST(NotificationText, BodyKeepsTheDecimalPointInADecimalCommaLocale)
{
    CommaDecimalLocale locale;
    // Without this check the test could pass on a machine where the comma locale was never
    // switched on.
    ASSERT_TRUE(locale.isActive()) << locale.whyNot();
    // A default-constructed QLocale is a copy of the current default, kept here so that it can be
    // put back.
    const QLocale previous;
    // Qt keeps a default locale of its own apart from the C library's, so both must be German to
    // cover either way of formatting.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // EXPECT rather than ASSERT, because a failure must still reach the line that restores the
    // default locale for later tests.
    EXPECT_EQ(NotificationManager::batchCompletionBody(3, 5'242'880).toStdString(),
              "Successfully processed 3 files, saving 5.0 MB.");
    QLocale::setDefault(previous);
}

TEST_F(NotificationManagerTest, PostsTheBatchNotificationToTheDesktopService)
{
    // The name has to be owned before posting, since a notification sent to an unowned name is
    // lost.
    ownNotificationService();
    NotificationManager::sendBatchCompletionNotification(3, 5'242'880, m_application);
    // ASSERT ends the test when nothing arrives; front() must not be called on an empty list.
    ASSERT_TRUE(waitUntil([&] { return m_notifications.notifications.size() == 1; }));
    const RecordedNotification& posted = m_notifications.notifications.front();
    EXPECT_EQ(posted.title.toStdString(), "Batch Conversion Complete");
    EXPECT_EQ(posted.body.toStdString(), "Successfully processed 3 files, saving 5.0 MB.");
    EXPECT_EQ(posted.applicationName.toStdString(), "Vemblark");
    EXPECT_EQ(posted.icon.toStdString(), "vemblark");
    // In the desktop notification protocol, 0 asks for a new notification instead of replacing an
    // earlier one.
    EXPECT_EQ(posted.replacesId, 0u);
    EXPECT_TRUE(posted.actions.isEmpty());
    EXPECT_EQ(posted.hints.value(QStringLiteral("sound-name")).toString().toStdString(), "complete");
    // -1 leaves the display time to the notification service.
    EXPECT_EQ(posted.expireTimeout, -1);
}

// The first failed file is named with its reason, however many failed; the others are counted.
TEST(NotificationText, FailureBodyNamesTheFirstFileWithItsReasonAndCountsTheOthers)
{
    const QString denied = "Permission denied. Check the access permissions of the file and its folder.";
    // Only the last part of the path is shown, so "/scans/scan.png" reads as "scan.png". The
    // second line counts failed minus one: it is absent for 1, says "1 other file" for 2 and "2
    // other files" for 3.
    const struct {
        int64_t failed;
        const char* body;
    } cases[] = {
        {1, "scan.png could not be converted: Permission denied. Check the access permissions of the file and its "
            "folder."},
        {2, "scan.png could not be converted: Permission denied. Check the access permissions of the file and its "
            "folder.\n1 other file could not be converted either."},
        {3, "scan.png could not be converted: Permission denied. Check the access permissions of the file and its "
            "folder.\n2 other files could not be converted either."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NotificationManager::batchFailureBody(c.failed, "/scans/scan.png", denied).toStdString(), c.body) << c.failed;
}

TEST_F(NotificationManagerTest, PostsTheFailureNotificationWithAWarningSound)
{
    ownNotificationService();
    NotificationManager::sendBatchFailureNotification(1, "/home/me/notes.txt", "Failed to read image at notes.txt",
                                                      m_application);
    ASSERT_TRUE(waitUntil([&] { return m_notifications.notifications.size() == 1; }));
    const RecordedNotification& posted = m_notifications.notifications.front();
    EXPECT_EQ(posted.title.toStdString(), "Conversion Failed");
    EXPECT_EQ(posted.body.toStdString(), "notes.txt could not be converted: Failed to read image at notes.txt");
    EXPECT_EQ(posted.hints.value(QStringLiteral("sound-name")).toString().toStdString(), "dialog-warning");
}

// A file name is text, never markup: a service that reads markup in bodies gets the name escaped, so it shows the
// name as it is; a service that shows bodies as they are gets it unchanged.
TEST_F(NotificationManagerTest, AFileNameInTheBodyIsShownAsItIs)
{
    // The name and the error text both hold an ampersand and angle brackets, so the test notices
    // if only one of them is escaped.
    const std::filesystem::path name = "/photos/R&D <b>draft.jpg";
    const QString error = QStringLiteral("Failed to read image at R&D <b>draft.jpg");
    // The markup row comes first, so the second row also shows that a later answer without markup
    // turns escaping off again.
    const struct {
        const char* what;
        QStringList capabilities;
        const char* body;
    } cases[] = {
        {"markup", {"body", "body-markup", "sound"},
         "R&amp;D &lt;b&gt;draft.jpg could not be converted: Failed to read image at R&amp;D &lt;b&gt;draft.jpg"},
        {"plain", {"body", "sound"},
         "R&D <b>draft.jpg could not be converted: Failed to read image at R&D <b>draft.jpg"},
    };
    ownNotificationService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The service is shared by both rows; clearing its record makes the count of one below
        // refer to this row's notification.
        m_notifications.notifications.clear();
        m_notifications.capabilities = c.capabilities;
        const bool markup = c.capabilities.contains("body-markup");
        // Asking again makes the manager learn the capabilities that were just changed.
        NotificationManager::requestAuthorization(m_application, recordLines());
        // The answer comes later than the request. Posting before it is in would format the body
        // by what was known earlier, which in the second row is still the markup setting.
        ASSERT_TRUE(waitUntil([&] { return NotificationManager::readsBodyMarkup(m_application) == markup; }));
        NotificationManager::sendBatchFailureNotification(1, name, error, m_application);
        ASSERT_TRUE(waitUntil([&] { return m_notifications.notifications.size() == 1; }));
        EXPECT_EQ(m_notifications.notifications.front().body.toStdString(), c.body);
    }
}

TEST_F(NotificationManagerTest, TwoBatchesGiveTwoSeparateNotifications)
{
    ownNotificationService();
    NotificationManager::sendBatchCompletionNotification(2, 0, m_application);
    NotificationManager::sendBatchCompletionNotification(5, 10'485'760, m_application);
    // Both must be recorded before they are read by index; they are expected in the order they
    // were posted.
    ASSERT_TRUE(waitUntil([&] { return m_notifications.notifications.size() == 2; }));
    EXPECT_EQ(m_notifications.notifications[0].body.toStdString(), "Successfully processed 2 files.");
    EXPECT_EQ(m_notifications.notifications[1].body.toStdString(), "Successfully processed 5 files, saving 10.0 MB.");
    // A nonzero id in the second would make it take the place of the first on screen.
    EXPECT_EQ(m_notifications.notifications[0].replacesId, 0u);
    EXPECT_EQ(m_notifications.notifications[1].replacesId, 0u);
}

TEST_F(NotificationManagerTest, PostsFromABackgroundThread)
{
    ownNotificationService();
    std::thread batch([&] { NotificationManager::sendBatchCompletionNotification(2, 2'097'152, m_application); });
    // Joining before the wait shows that the notification still arrives when the thread that
    // posted it has already ended. It also keeps the captured references valid for as long as the
    // thread uses them.
    batch.join();
    ASSERT_TRUE(waitUntil([&] { return m_notifications.notifications.size() == 1; }));
    EXPECT_EQ(m_notifications.notifications[0].body.toStdString(), "Successfully processed 2 files, saving 2.0 MB.");
}

TEST_F(NotificationManagerTest, PostingWithoutAServiceFailsQuietly)
{
    NotificationManager::sendBatchCompletionNotification(2, 0, m_application);
    // The bus answers in order, so once it has answered this the notification has met the empty name.
    EXPECT_FALSE(m_application.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value());
    // The service appearing afterwards receives only what is posted from then on.
    ownNotificationService();
    NotificationManager::sendBatchCompletionNotification(7, 0, m_application);
    // Waiting for any notification, not for exactly one, lets the next check report a wrong count
    // instead of running into the time limit.
    ASSERT_TRUE(waitUntil([&] { return !m_notifications.notifications.empty(); }));
    // Two here would mean that the notification for 2 files was kept and delivered late.
    EXPECT_EQ(m_notifications.notifications.size(), 1u);
    EXPECT_EQ(m_notifications.notifications[0].body.toStdString(), "Successfully processed 7 files.");
}

TEST_F(NotificationManagerTest, PermissionRequestIsSilentWhenTheServiceAnswers)
{
    ownNotificationService();
    NotificationManager::requestAuthorization(m_application, recordLines());
    ASSERT_TRUE(waitUntil([&] { return m_notifications.capabilityRequests == 1; }));
    // An error would be printed in answer to this request; a second request's answer comes after it.
    NotificationManager::requestAuthorization(m_application, recordLines());
    ASSERT_TRUE(waitUntil([&] { return m_notifications.capabilityRequests == 2; }));
    EXPECT_TRUE(m_printed.empty());
}

TEST_F(NotificationManagerTest, PermissionRequestPrintsTheErrorWhenNoServiceRuns)
{
    NotificationManager::requestAuthorization(m_application, recordLines());
    ASSERT_TRUE(waitUntil([&] { return !m_printed.empty(); }));
    // A failed request must be reported once, not repeated.
    ASSERT_EQ(m_printed.size(), 1u);
    // The text after the prefix is the bus's own message for a name that has no owner and cannot
    // be started.
    EXPECT_EQ(m_printed[0], "Notification permission error: The name org.freedesktop.Notifications was not provided "
                            "by any .service files");
}

TEST_F(NotificationManagerTest, PermissionRequestPrintsTheErrorWithoutABus)
{
    // No socket exists at this path, so the call returns a connection object that is not
    // connected.
    const QDBusConnection nowhere =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nowhere"));
    ASSERT_FALSE(nowhere.isConnected());
    NotificationManager::requestAuthorization(nowhere, recordLines());
    // Posting on a dead connection has to return normally; only the permission request is expected
    // to print.
    NotificationManager::sendBatchCompletionNotification(2, 0, nowhere);
    ASSERT_TRUE(waitUntil([&] { return !m_printed.empty(); }));
    // rfind from position 0 matches only at the start. The reason after the prefix is not fixed
    // here, just required to be present.
    EXPECT_EQ(m_printed[0].rfind("Notification permission error: ", 0), 0u) << m_printed[0];
    EXPECT_GT(m_printed[0].size(), std::string("Notification permission error: ").size());
    // Qt keeps connections by name until they are removed, and a later connectToBus with this name
    // would get the dead one back.
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

} // namespace
