#pragma once

#include <string>

// The full path of the running program, read once from /proc/self/exe; empty when it cannot be read. The loader
// names the main program only by its argv[0], which may be relative or made up, so images and frames of the
// program use this path instead.
const std::string& roreDedExecutablePath();

// The last path component: the file name of an image.
std::string lastPathComponent(const std::string& path);

// The path of a loaded image from the name the loader keeps for it: the loader leaves the main program's name
// empty, so that one is the executable's path; "unknown" when even that cannot be read.
std::string loadedImagePath(const char* loaderName);
