#pragma once

#include <QString>

class AppDelegate;
class SingleInstanceChannel;

// The name of the application's single-instance channel. VEMBLARK_INSTANCE_NAME replaces it, so tests can run an
// instance of their own beside a user's.
QString singleInstanceName();

// Files handed over by a later launch go to the main window; a later launch without files is a reopen.
void routeSecondLaunches(SingleInstanceChannel& channel, AppDelegate& delegate);
