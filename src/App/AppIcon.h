#pragma once

#include <QIcon>

// The application's own icon: two arrows turning a picture, white on a blue disc. The disc's blues stand out from
// light and dark panels alike, so the same drawing serves the windows, the tray and the notifications.
QIcon applicationIcon();

