/*
 * Translates the desktop's push callbacks into calls on the shared application object and the
 * current notification centre. Registration results are forwarded directly, while a response is
 * rebuilt first: its message is parsed for user information, its texts become the content, and its
 * outcome becomes an action identifier.
 */
#include "App/RoreDedPushEvents.h"

#include "RoreDed/Push/RoreDedApplication.h"
#include "RoreDed/Push/RoreDedNotificationCenter.h"
#include "RoreDed/Utils/JSONUtils.h"

void RoreDedPushEvents::didRegister(const std::string& endpoint)
{
    RoreDedApplication::shared().didRegisterForRemoteNotifications(
        RoreDedApplication::DeviceToken(endpoint.begin(), endpoint.end()));
}

void RoreDedPushEvents::didFailToRegister(const std::string& reason)
{
    RoreDedApplication::shared().didFailToRegisterForRemoteNotifications(reason);
}

void RoreDedPushEvents::didRespond(const PushNotificationResponse& response)
{
    const PushNotification& notification = response.notification;
    // A message that does not parse gives empty user information, so the response is still
    // delivered with its title, subtitle and body.
    RoreDedProperties userInfo = fromJSONData(notification.message).value_or(RoreDedProperties{});
    for (const char* text : {"title", "subtitle", "body"})
        userInfo.erase(text);
    RoreDedNotificationContent content{notification.title, notification.subtitle, notification.body, std::move(userInfo)};
    RoreDedNotificationResponse delivered{{notification.identifier, std::move(content), RoreDedNotificationTrigger::push},
                                          response.dismissed ? RoreDedNotificationResponse::dismissActionIdentifier
                                                             : response.actionKey};
    RoreDedNotificationCenter::current().deliverResponse(delivered);
}
