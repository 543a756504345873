/*
 * Sends the user's response as a message to the notification centre's delegate, along with the
 * centre and the completion handler, which is moved into the argument list. The result of
 * sendMessage is returned unchanged, so the caller learns whether a handler took it.
 */
#include "RoreDed/Push/RoreDedNotificationCenter.h"

#include "RoreDed/Push/InterposableNotificationCenter.h"

RoreDedNotificationCenter& RoreDedNotificationCenter::current()
{
    static RoreDedNotificationCenter center;
    return center;
}

bool RoreDedNotificationCenter::deliverResponse(const RoreDedNotificationResponse& response,
                                                CompletionHandler completion)
{
    InterposableNotificationCenter& center = InterposableNotificationCenter::current();
    return sendMessage(*center.delegate(), InterposableNotificationCenter::didReceiveResponseSelector,
                       {static_cast<InterposableObject*>(&center), response, std::move(completion)});
}
