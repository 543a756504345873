#pragma once

#include <QDBusPendingCall>

#include <functional>

// Runs `handle` with the call once its answer is there: at once when the call already ended (a bus that is not
// connected fails a call before sending it), otherwise from the calling thread's event loop.
void whenAnswered(const QDBusPendingCall& call, std::function<void(const QDBusPendingCall& answered)> handle);
