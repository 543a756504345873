#pragma once

#include "Support/TemporaryDirectory.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// A program a test needs running beside it (an X server, a bus, a window manager, a tray), started and waited for
// by what it provides rather than by its start. Such programs may lose races of their own while starting and end
// before they provide anything; one that does is started again, a few times at most. What it writes goes to
// files and is kept for the message that says why it is not ready. It is stopped when the object goes.
class HelperProgram {
public:
    // Whether the running program provides what the test needs yet; asked again and again until it does.
    using Provided = std::function<bool(const HelperProgram&)>;

    // `arguments[0]` is looked up in PATH; `environment` is as for startProgram. A program that neither provides
    // it nor ends within `limit` is stopped and counts as not ready.
    HelperProgram(std::vector<std::string> arguments, std::vector<std::string> environment, const Provided& provided,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~HelperProgram();
    HelperProgram(const HelperProgram&) = delete;
    HelperProgram& operator=(const HelperProgram&) = delete;

    bool isReady() const { return m_ready; }
    // Why it is not ready: each start that failed, with what the program wrote.
    const std::string& whyNot() const { return m_whyNot; }
    // The first whole line the program wrote on its standard output; empty until it has written one.
    std::string firstLine() const;

    // For programs that announce themselves by a line on their standard output (an address, a display number).
    static bool hasPrintedALine(const HelperProgram& program) { return !program.firstLine().empty(); }

private:
    enum class Start { ready, ended, failed };

    Start startOnce(const Provided& provided, std::chrono::milliseconds limit, int attempt);
    std::string written() const;
    void stop();

    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    TemporaryDirectory m_output;
    pid_t m_pid = -1;
    bool m_ready = false;
    std::string m_whyNot;
};
