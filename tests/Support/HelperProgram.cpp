#include "Support/HelperProgram.h"

#include "Support/ChildProgram.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <sys/wait.h>

namespace {

// Races at a helper's start are rare; more tries than this would hide a helper that cannot start at all.
constexpr int tries = 3;
constexpr auto pollInterval = std::chrono::milliseconds(10);
constexpr auto stopLimit = std::chrono::seconds(3);
// Enough of a helper's output to say why it ended, without flooding the failure message.
constexpr std::size_t keptOutput = 2000;

std::string contents(const std::filesystem::path& file)
{
    std::ifstream stream(file);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

std::string howItEnded(int waitStatus)
{
    if (WIFSIGNALED(waitStatus))
        return "was killed by signal " + std::to_string(WTERMSIG(waitStatus));
    return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
}

} // namespace

HelperProgram::HelperProgram(std::vector<std::string> arguments, std::vector<std::string> environment,
                             const Provided& provided, std::chrono::milliseconds limit)
    : m_arguments(std::move(arguments))
    , m_environment(std::move(environment))
{
    for (int attempt = 1; attempt <= tries; ++attempt) {
        const Start start = startOnce(provided, limit, attempt);
        m_ready = start == Start::ready;
        if (start != Start::ended)
            break;
    }
    // A helper that had to be started again is worth a line in the test's log: it tells how often such races hit.
    if (m_ready && !m_whyNot.empty())
        std::cerr << m_whyNot << m_arguments.front() << " is ready after starting it again\n";
    if (m_ready)
        m_whyNot.clear();
}

HelperProgram::~HelperProgram()
{
    stop();
}

std::string HelperProgram::firstLine() const
{
    const std::string printed = contents(m_output / "stdout");
    const std::size_t end = printed.find('\n');
    return end == std::string::npos ? std::string() : printed.substr(0, end);
}

HelperProgram::Start HelperProgram::startOnce(const Provided& provided, std::chrono::milliseconds limit, int attempt)
{
    const std::string which = m_arguments.front() + " (start " + std::to_string(attempt) + " of "
        + std::to_string(tries) + ") ";
    m_pid = startProgram(m_arguments, m_environment, {m_output / "stdout", m_output / "stderr"});
    if (m_pid < 0) {
        m_whyNot += which + "could not be started; is it installed?\n";
        return Start::failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Whether it still runs is asked first: one that provided and then ended at once is not ready.
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_whyNot += which + howItEnded(status) + " before it was ready; it wrote:\n" + written();
            return Start::ended;
        }
        if (provided(*this))
            return Start::ready;
        if (std::chrono::steady_clock::now() >= deadline) {
            stop();
            m_whyNot += which + "was not ready within " + std::to_string(limit.count()) + " ms; it wrote:\n"
                + written();
            return Start::failed;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

std::string HelperProgram::written() const
{
    std::string text = contents(m_output / "stderr") + contents(m_output / "stdout");
    if (text.size() > keptOutput)
        text = "..." + text.substr(text.size() - keptOutput);
    return text.empty() || text.back() == '\n' ? text : text + '\n';
}

void HelperProgram::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    static_cast<void>(waitStatusWithin(m_pid, stopLimit));
    m_pid = -1;
}
