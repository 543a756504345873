#pragma once

#include <filesystem>
#include <vector>

// Splits a launch's command line between Qt and the files to open. Every argument that is not one of Qt's options
// is a file, whatever it looks like; arguments after "--" are files too and are kept from Qt, which would take a
// file named "-style" or "-reverse" for one of its options.
class LaunchArguments {
public:
    LaunchArguments(int argc, char** argv);

    // Hand both to the application object, which takes its own options out of them. They live as long as this.
    int& qtArgc() { return m_qtArgc; }
    char** qtArgv() { return m_qtArgv.data(); }

    // Once the application object is made: the arguments it left (but the program's name) and those after "--",
    // as absolute paths, byte for byte as given. Empty arguments name no file.
    std::vector<std::filesystem::path> files() const;

private:
    int m_qtArgc;
    std::vector<char*> m_qtArgv;
    std::vector<char*> m_afterEnd;
};
