#pragma once

// True when the application runs on X11 and its connection to the X server has broken (the server ended or the
// connection was cut). Qt ends the process itself shortly after; nothing can be drawn any more. False elsewhere.
bool displayConnectionLost();
