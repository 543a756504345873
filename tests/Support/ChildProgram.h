#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// Files that take a started program's standard output and error; an empty path leaves that stream the test's.
struct ProgramOutput {
    std::filesystem::path standardOutput{};
    std::filesystem::path standardError{};
};

// Starts a program with exactly these argument bytes (QProcess would pass its QString arguments through a text
// encoding, which changes a name that is not valid UTF-8). `arguments[0]` is looked up in PATH. The environment is
// this process's with the "NAME=value" entries of `environment` added or replaced. Returns the process id, or -1.
pid_t startProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                   const ProgramOutput& output = {});

// The exit status of a started program once it has ended (-1 when a signal ended it); nothing while it runs.
std::optional<int> exitStatusIfEnded(pid_t pid);

// Waits at most `limit` for a child process to end and reaps it: its wait status (as waitpid gives it), or nothing
// when it was still running, in which case it has been killed and reaped.
std::optional<int> waitStatusWithin(pid_t pid, std::chrono::milliseconds limit);

// The same for a started program, with its exit status as above.
std::optional<int> exitStatusWithin(pid_t pid, std::chrono::milliseconds limit);

// Starts the program and waits for it to end; its exit status as above, -1 also when it could not start.
int runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {});
