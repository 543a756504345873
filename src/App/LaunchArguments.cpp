#include "App/LaunchArguments.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace {

// Relative to this process's working directory: the running instance has another one.
std::filesystem::path absolutePath(const char* argument)
{
    const std::filesystem::path path(argument);
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute;
}

} // namespace

LaunchArguments::LaunchArguments(int argc, char** argv)
{
    const auto isEnd = [](const char* argument) { return std::strcmp(argument, "--") == 0; };
    char** end = std::find_if(argv + std::min(argc, 1), argv + argc, isEnd);
    m_qtArgv.assign(argv, end);
    m_qtArgc = static_cast<int>(m_qtArgv.size());
    // Qt expects the list to end with a null pointer, as the system's does.
    m_qtArgv.push_back(nullptr);
    if (end != argv + argc)
        m_afterEnd.assign(end + 1, argv + argc);
}

std::vector<std::filesystem::path> LaunchArguments::files() const
{
    std::vector<std::filesystem::path> files;
    const auto add = [&files](const char* argument) {
        if (argument[0] != '\0')
            files.push_back(absolutePath(argument));
    };
    for (int index = 1; index < m_qtArgc; ++index)
        add(m_qtArgv[index]);
    for (const char* argument : m_afterEnd)
        add(argument);
    return files;
}
