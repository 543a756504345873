/*
 * Gives widget tests one application object, a way to save pictures and a way to drain pending
 * events.
 */
#include "WidgetTestSupport.h"

#include "Support/TemporaryDirectory.h"

#include <QApplication>
#include <QPixmap>
#include <QWidget>

QApplication& testApplication()
{
    // QApplication keeps referring to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "vemblark-tests";
    static char* argv[] = {name, nullptr};
    static auto* application = new QApplication(argc, argv);
    return *application;
}

QString saveScreenshot(QWidget* widget, const QString& name)
{
    const QString path = QString::fromStdString((testArtifactsDirectory() / (name.toStdString() + ".png")).string());
    widget->grab().save(path);
    return path;
}

void processEvents()
{
    QCoreApplication::processEvents();
    // A plain processEvents() can leave deleteLater() deletions waiting, so they are sent
    // explicitly; the last pass handles what those deletions posted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}
