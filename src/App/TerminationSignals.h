#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// SIGTERM (what a desktop session sends its programs at logout, and what `kill` sends), SIGINT and SIGHUP ask the
// application to quit rather than ending it on the spot: `quit` then runs on this object's thread, through the
// event loop, so the usual quitting (analytics told, running conversions ended between files) takes place. Once one
// of them has been delivered, the three get their default handling back: a second one, of any of the three, ends
// the process at once, for when quitting hangs. One instance per process.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(std::function<void()> quit, QObject* parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Whether the handlers are in place; false when the process could not make the pipe they write to.
    bool isWatching() const { return m_notifier != nullptr; }

private:
    static void handle(int signal);

    std::function<void()> m_quit;
    QSocketNotifier* m_notifier = nullptr;
};
