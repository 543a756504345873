#pragma once

// Header-only, so the test support library itself needs no Qt. Include it only in tests that link Qt Widgets.
#include <QApplication>

// The process's QApplication for widget tests, made on first use and kept until the process ends. Tests run
// offscreen through QT_QPA_PLATFORM=offscreen in their environment.
inline QApplication& qtTestApplication()
{
    static int argc = 1;
    static char name[] = "vemblark-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}
