/*
 * Passes the host's registration result on as a message to the application's delegate, with the
 * application as first argument and the token or error text as second. It goes through sendMessage
 * rather than a direct call, so handlers put in front of the delegate's run too.
 */
#include "RoreDed/Push/RoreDedApplication.h"

#include "RoreDed/Push/InterposableApplication.h"

RoreDedApplication& RoreDedApplication::shared()
{
    static RoreDedApplication application;
    return application;
}

void RoreDedApplication::didRegisterForRemoteNotifications(const DeviceToken& deviceToken)
{
    InterposableApplication& application = InterposableApplication::shared();
    sendMessage(*application.delegate(), InterposableApplication::didRegisterSelector,
                {static_cast<InterposableObject*>(&application), deviceToken});
}

void RoreDedApplication::didFailToRegisterForRemoteNotifications(const std::string& errorDescription)
{
    InterposableApplication& application = InterposableApplication::shared();
    sendMessage(*application.delegate(), InterposableApplication::didFailSelector,
                {static_cast<InterposableObject*>(&application), errorDescription});
}
