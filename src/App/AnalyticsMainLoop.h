#pragma once

#include "RoreDed/Runtime/MainLoop.h"

#include <QObject>
#include <QPointer>

// The analytics client's main loop over Qt's event loop: its posted work, delays and flush timers run on the
// thread that made this loop (the GUI thread in the application). Safe to post to from any thread; work posted
// after the loop's thread has ended its event loop never runs.
class AnalyticsMainLoop final : public roreded::MainLoop {
public:
    AnalyticsMainLoop();
    ~AnalyticsMainLoop() override;

    void post(roreded::RuntimeTask task) override;
    void postAfter(RoreDedDuration delay, roreded::RuntimeTask task) override;
    std::shared_ptr<roreded::MainLoopTimer> scheduleRepeatingTimer(RoreDedDuration interval,
                                                                   roreded::RuntimeTask task) override;
    bool isMainThread() const override;

private:
    QPointer<QObject> m_receiver;
};
