#include "Services/PendingAnswer.h"

#include <QDBusPendingCallWatcher>

void whenAnswered(const QDBusPendingCall& call, std::function<void(const QDBusPendingCall& answered)> handle)
{
    // A watcher never fires for a call that failed before it was sent, so that case is handled here.
    if (call.isFinished()) {
        handle(call);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(call);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [handle = std::move(handle)](QDBusPendingCallWatcher* finished) {
                         handle(*finished);
                         finished->deleteLater();
                     });
}
