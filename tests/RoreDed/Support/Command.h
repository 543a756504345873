#pragma once

#include <cstdio>
#include <optional>
#include <string>

// Runs a shell command of an independent tool and returns what it wrote to standard output, or nothing when
// it could not run or exited with a failure.
inline std::optional<std::string> runCommand(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, count);
    int status = pclose(pipe);
    if (status != 0)
        return std::nullopt;
    return output;
}

inline std::string trimmedLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}
