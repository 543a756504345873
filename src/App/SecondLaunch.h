#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class AppDelegate;
class SingleInstanceChannel;

// The name of the application's single-instance channel. VEMBLARK_INSTANCE_NAME replaces it, so tests can run an
// instance of their own beside a user's.
QString singleInstanceName();

// Hands a launch's request (its files, or none for a reopen) to the running instance, or makes this process the one
// that listens. Returns the exit status when this process is to end: 0 when the running instance took the request,
// 1 when one runs but did not take it (a second instance beside it would fight over the tray and the hot key).
// Blocks for a moment at most.
std::optional<int> handOverToRunningInstance(SingleInstanceChannel& channel, const QStringList& paths);

// Files handed over by a later launch go to the main window; a later launch without files is a reopen.
void routeSecondLaunches(SingleInstanceChannel& channel, AppDelegate& delegate);
