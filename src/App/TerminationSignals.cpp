#include "App/TerminationSignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array quittingSignals{SIGTERM, SIGINT, SIGHUP};

// The pipe from the handler to the event loop: the handler may only make async-signal-safe calls, so it writes the
// signal's number and the loop does the rest.
int s_pipe[2] = {-1, -1};

} // namespace

void TerminationSignals::handle(int signal)
{
    const int savedErrno = errno;
    // Quitting has been asked for: the next signal of any of the three, not only this one, ends the process at once.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (const int quitting : quittingSignals)
        ::sigaction(quitting, &defaultAction, nullptr);
    const char number = static_cast<char>(signal);
    // A full pipe already holds a request to quit.
    [[maybe_unused]] const ssize_t written = ::write(s_pipe[1], &number, 1);
    errno = savedErrno;
}

TerminationSignals::TerminationSignals(std::function<void()> quit, QObject* parent)
    : QObject(parent), m_quit(std::move(quit))
{
    if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char numbers[16];
        while (::read(s_pipe[0], numbers, sizeof numbers) > 0) {
        }
        m_quit();
    });
    struct sigaction action {};
    action.sa_handler = &TerminationSignals::handle;
    // One arriving while the handler runs waits for it, and so meets the default handling.
    sigemptyset(&action.sa_mask);
    for (const int signal : quittingSignals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (const int signal : quittingSignals)
        ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : quittingSignals)
        ::sigaction(signal, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    for (int& end : s_pipe) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}
