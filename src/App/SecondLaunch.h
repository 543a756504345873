#pragma once

#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class AppDelegate;
class QCoreApplication;

// The name of the application's single-instance channel. VEMBLARK_INSTANCE_NAME replaces it, so tests can run an
// instance of their own beside a user's.
QString singleInstanceName();

// How long a new instance waits for the process of the one before it, which gave the channel up when it began
// quitting and may still be finishing its conversions (see batchStopLimit), to end.
std::chrono::milliseconds previousInstanceLimit();

// Shows a launch's failure to the user, who may have started it from a file manager and sees no terminal.
using TellUser = std::function<void(const QString& message)>;
void tellUserInAMessageBox(const QString& message);

// Hands a launch's request (its files, or none for a reopen) to the running instance, or makes this process the one
// that listens (after the previous instance's process has ended, for a moment at most). Returns the exit status when
// this process is to end: 0 when the running instance took the request, 1 when one runs or starts but did not take
// it (a second instance beside it would fight over the tray and the hot key); the user is then told through
// `tellUser` which files were not opened. Blocks while another launch is becoming the instance.
std::optional<int> handOverToRunningInstance(SingleInstanceChannel& channel, const SingleInstanceChannel::Paths& paths,
                                             const TellUser& tellUser = tellUserInAMessageBox);

// Quitting gives the channel up at once, so a launch while this process finishes its conversions becomes the next
// instance instead of handing its files to one that will never open them.
void releaseChannelOnQuit(QCoreApplication& application, SingleInstanceChannel& channel);

// Files handed over by a later launch go to the main window; a later launch without files is a reopen.
void routeSecondLaunches(SingleInstanceChannel& channel, AppDelegate& delegate);
