#pragma once

#include "Platform/Files/FileError.h"

#include <string>

// The one-line text a failed conversion shows in its queue row. File errors with a known cause get a plain
// sentence; everything else, the engine's own errors included, shows the error's own description.
std::string humanReadableError(const platformfiles::Error& error);
