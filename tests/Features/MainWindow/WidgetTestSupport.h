#pragma once

#include <QString>

class QApplication;
class QWidget;

// The test process's application object, made on first use (widgets need one).
QApplication& testApplication();

// Renders `widget` into a PNG under the test artifacts folder for a person to look at; returns its path.
QString saveScreenshot(QWidget* widget, const QString& name);

// Runs the event loop until nothing is left to do right now.
void processEvents();
