/*
 * Puts handlers in front of those of the application's delegates and passes what arrives to the
 * subscribers of onNotificationResponse and onDeviceToken. Subscriber counts drive the installing
 * and undoing, while prewarming installs the notification part before anyone subscribes. A
 * captured response goes through deliver(), which hands it to the subscribers or, while prewarmed
 * without any, holds it for a limited time. m_stateLock guards the flags and the held response,
 * and m_delegateClassesLock the record of swizzled classes.
 */
#include "RoreDed/Push/PushNotificationPublisher.h"

#include "RoreDed/Push/InterposableApplication.h"
#include "RoreDed/Push/InterposableNotificationCenter.h"
#include "RoreDed/Push/RoreDedApplication.h"
#include "RoreDed/Push/RoreDedNotificationCenter.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/MainLoop.h"
#include "RoreDed/Runtime/RoreDedLog.h"

#include <cstdio>

namespace {

using CompletionHandler = RoreDedNotificationCenter::CompletionHandler;

// The implementation a replaced did-receive handler forwards to.
struct OriginalDelegateIMP {
    // Held while the handler is installed and value is filled in, and again for each read of
    // value.
    roreded::GatedMutex lock;
    Implementation value;
};

std::string hexadecimal(const RoreDedApplication::DeviceToken& bytes)
{
    std::string text;
    // Room for two digits and the terminating null. Leading zeros are kept, so the bytes 0x0A 0xFF
    // give "0aff".
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// Replaces the setter's and the registration callbacks' handlers only once exchanged in; until then they are
// merely present, as extensions of the centre's and the root class.
void addReplacementHandlers()
{
    InterposableNotificationCenter::centerClass()->addMethod(
        PushNotificationPublisher::swizzledSetDelegateSelector,
        makeImplementation([](InterposableObject& center, const InterposedArguments& arguments) {
            auto delegate = std::any_cast<std::shared_ptr<InterposableObject>>(arguments.at(0));
            // The delegate's class gets its handler before the centre stores the delegate. A null
            // delegate has no class to prepare but is still passed on, which clears the centre's
            // delegate.
            if (delegate)
                PushNotificationPublisher::shared().swizzleNotificationDelegateMethods(delegate->objectClass());
            // This looks like a call to itself, but once exchanged in, this handler runs under
            // "setDelegate:" and its own selector leads to the original setter.
            sendMessage(center, PushNotificationPublisher::swizzledSetDelegateSelector, arguments);
        }),
        "v@:@");
    rootObjectClass()->addMethod(
        PushNotificationPublisher::swizzledDidRegisterSelector,
        makeImplementation([](InterposableObject& receiver, const InterposedArguments& arguments) {
            const auto& token = std::any_cast<const RoreDedApplication::DeviceToken&>(arguments.at(1));
            PushNotificationPublisher::shared().onDeviceToken.invoke(hexadecimal(token));
            // As in the setter, the handler's own selector leads on to the one it was exchanged
            // with.
            sendMessage(receiver, PushNotificationPublisher::swizzledDidRegisterSelector, arguments);
        }),
        "v@:@@");
    rootObjectClass()->addMethod(
        PushNotificationPublisher::swizzledDidFailSelector,
        makeImplementation([](InterposableObject& receiver, const InterposedArguments& arguments) {
            roreDedLog("Failed to register for remote notifications: "
                       + std::any_cast<const std::string&>(arguments.at(1)));
            sendMessage(receiver, PushNotificationPublisher::swizzledDidFailSelector, arguments);
        }),
        "v@:@@");
}

} // namespace

PushNotificationPublisher& PushNotificationPublisher::shared()
{
    // Never destroyed: a client torn down while the process exits still unsubscribes from it.
    static PushNotificationPublisher* publisher = new PushNotificationPublisher;
    return *publisher;
}

PushNotificationPublisher::PushNotificationPublisher()
    : onNotificationResponse([this](int64_t count) {
        // A count of 2 or more changes nothing. If a count of 1 comes from a second subscriber
        // leaving, the install finds its flag already set and returns.
        if (count > 1)
            return;
        {
            std::lock_guard guard(m_stateLock);
            // From here on deliver() no longer holds responses back. One already held stays in
            // place for consumePendingNotificationResponse() to fetch.
            m_isPrewarmed = false;
        }
        if (count == 1)
            installNotificationDelegateSwizzles();
        else
            uninstallNotificationDelegateSwizzles();
    })
    , onDeviceToken([this](int64_t count) {
        // The publisher lives as long as the process, so the loop may hold it.
        if (count == 1)
            roreded::MainLoop::shared()->post([this] { performSwizzleAppDelegateMethods(); });
        else if (count == 0)
            roreded::MainLoop::shared()->post([this] { unswizzleAppDelegateMethods(); });
    })
{
    // Must come before any exchange: exchangeDelegateSetter() does nothing unless both selectors
    // already have a method.
    addReplacementHandlers();
}

void PushNotificationPublisher::setClock(std::shared_ptr<roreded::Clock> clock)
{
    std::lock_guard guard(m_stateLock);
    m_clock = std::move(clock);
}

RoreDedDate PushNotificationPublisher::now() const
{
    // Takes no lock itself: deliver() and consumePendingNotificationResponse() call it while
    // holding m_stateLock, the lock under which setClock() replaces the clock.
    return m_clock->now();
}

bool PushNotificationPublisher::isDelegateSetterSwizzled() const
{
    std::lock_guard guard(m_stateLock);
    return m_isDelegateSetterSwizzled;
}

void PushNotificationPublisher::installNotificationDelegateSwizzles()
{
    {
        std::lock_guard guard(m_stateLock);
        // Claiming the flag under the lock lets one of several callers go on to the exchange. That
        // matters because a second exchange would undo the first.
        if (std::exchange(m_isDelegateSetterSwizzled, true))
            return;
    }
    exchangeDelegateSetter();
    swizzleNotificationDelegateMethods(InterposableNotificationCenter::current().delegate()->objectClass());
}

void PushNotificationPublisher::uninstallNotificationDelegateSwizzles()
{
    {
        std::lock_guard guard(m_stateLock);
        if (!std::exchange(m_isDelegateSetterSwizzled, false))
            return;
    }
    // Running the same exchange again puts the original setter back. The delegate classes keep
    // their response handlers, and m_swizzledDelegateClasses stops a later install from replacing
    // them twice.
    exchangeDelegateSetter();
}

void PushNotificationPublisher::exchangeDelegateSetter()
{
    const std::shared_ptr<InterposableClass>& centerClass = InterposableNotificationCenter::centerClass();
    std::shared_ptr<InterposableMethod> original = centerClass->instanceMethod(InterposableNotificationCenter::setDelegateSelector);
    std::shared_ptr<InterposableMethod> swizzled = centerClass->instanceMethod(swizzledSetDelegateSelector);
    if (original && swizzled)
        exchangeImplementations(*original, *swizzled);
}

void PushNotificationPublisher::swizzleNotificationDelegateMethods(const std::shared_ptr<InterposableClass>& delegateClass)
{
    std::lock_guard guard(m_delegateClassesLock);
    swizzleDelegateClassLocked(delegateClass);
}

void PushNotificationPublisher::swizzleDelegateClassLocked(const std::shared_ptr<InterposableClass>& delegateClass)
{
    const std::string selector = InterposableNotificationCenter::didReceiveResponseSelector;
    // A second replacement would take the first one for the original, and each response would then
    // be delivered twice.
    if (!delegateClass || m_swizzledDelegateClasses.count(delegateClass.get()))
        return;
    std::shared_ptr<InterposableMethod> method = delegateClass->instanceMethod(selector);
    const std::shared_ptr<InterposableClass>& superclass = delegateClass->superclass();
    std::optional<std::string> typeEncoding;
    Implementation inherited = method ? method->implementation() : nullptr;
    // A class has a handler of its own when its lookup gives a different method object from its
    // superclass's. Such a class gets a replacement even if an ancestor already has one, because
    // its own handler need not call the ancestor's.
    if (method && (!superclass || superclass->instanceMethod(selector) != method)) {
        typeEncoding = method->typeEncoding();
    } else {
        for (InterposableClass* ancestor = superclass.get(); ancestor; ancestor = ancestor->superclass().get())
            if (m_swizzledDelegateClasses.count(ancestor)) {
                // The ancestor's replacement already runs for this class.
                m_swizzledDelegateClasses.emplace(delegateClass.get(), delegateClass);
                return;
            }
        if (method) {
            typeEncoding = method->typeEncoding();
        } else if (!isProtocolKnown(InterposableNotificationCenter::delegateProtocol)) {
            roreDedLog("[RoreDed] Push notification publisher: UNUserNotificationCenterDelegate protocol not found");
            return;
        } else {
            // No class in the chain handles the response, so the encoding comes from the protocol
            // that centerClass() registered.
            typeEncoding = protocolMethodTypeEncoding(InterposableNotificationCenter::delegateProtocol, selector);
        }
    }
    if (!typeEncoding) {
        roreDedLog("Push notification publisher: type encoding not found for " + selector);
        return;
    }

    auto original = std::make_shared<OriginalDelegateIMP>();
    Implementation replacement = makeImplementation([original, selector](InterposableObject& delegate,
                                                                         const InterposedArguments& arguments) {
        PushNotificationPublisher::shared().deliver(std::any_cast<const RoreDedNotificationResponse&>(arguments.at(1)));
        Implementation forward;
        {
            // The handler is copied out under the lock and called without it, so the application's
            // code never runs with this lock held.
            std::lock_guard guard(original->lock);
            forward = original->value;
        }
        // The original handler is responsible for calling the completion handler. Without an
        // original nobody else would, so it is called here unless it is empty.
        if (forward)
            (*forward)(delegate, arguments);
        else if (const auto& completion = std::any_cast<const CompletionHandler&>(arguments.at(2)))
            completion();
    });
    // Taken before the replacement goes live: a response arriving on another thread between the
    // next two statements waits for the original instead of finding none and skipping the
    // application's handler.
    std::lock_guard guard(original->lock);
    Implementation previous = delegateClass->replaceMethod(selector, replacement, *typeEncoding);
    // When the class held no handler itself, the inherited one found above is the original, so a
    // subclass still reaches its parent's handler.
    original->value = previous ? previous : inherited;
    m_swizzledDelegateClasses.emplace(delegateClass.get(), delegateClass);
}

void PushNotificationPublisher::deliver(const RoreDedNotificationResponse& response)
{
    if (onNotificationResponse.subscriberCount() > 0) {
        onNotificationResponse.invoke(response);
        return;
    }
    bool held = false;
    {
        std::lock_guard guard(m_stateLock);
        if (m_isPrewarmed) {
            // One response is held at a time; a newer one overwrites it.
            m_pendingResponse = PendingResponse{response, now()};
            held = true;
        }
    }
    // The flag may be clear because a subscriber came after the count was read above, so the
    // response is passed on rather than dropped.
    if (!held) {
        onNotificationResponse.invoke(response);
        return;
    }
    // A subscriber may have arrived before the response was stored and found nothing to fetch, so
    // the count is read again. Consuming takes the response out under the lock, so it goes out
    // once even if that subscriber asks for it at the same moment.
    if (onNotificationResponse.subscriberCount() > 0)
        if (std::optional<RoreDedNotificationResponse> pending = consumePendingNotificationResponse())
            onNotificationResponse.invoke(*pending);
}

std::optional<RoreDedNotificationResponse> PushNotificationPublisher::consumePendingNotificationResponse()
{
    std::lock_guard guard(m_stateLock);
    // Taken out whether or not it is still fresh, so an expired response is dropped here. One
    // whose age equals pendingResponseLifetime exactly is still returned.
    std::optional<PendingResponse> pending = std::exchange(m_pendingResponse, std::nullopt);
    if (!pending || now() - pending->capturedAt > pendingResponseLifetime)
        return std::nullopt;
    return std::move(pending->response);
}

void PushNotificationPublisher::prewarmNotificationResponseCapture()
{
    // With a subscriber present, responses are delivered directly and there is nothing to hold.
    if (onNotificationResponse.subscriberCount() > 0)
        return;
    bool wasPrewarmed = false;
    {
        std::lock_guard guard(m_stateLock);
        wasPrewarmed = std::exchange(m_isPrewarmed, true);
    }
    if (!wasPrewarmed)
        installNotificationDelegateSwizzles();
}

void PushNotificationPublisher::discardPrewarmedNotificationResponseCapture()
{
    {
        std::lock_guard guard(m_stateLock);
        m_pendingResponse.reset();
        m_isPrewarmed = false;
    }
    // The subscribers still need the replaced setter, so only the held response and the flag are
    // dropped.
    if (onNotificationResponse.subscriberCount() > 0)
        return;
    uninstallNotificationDelegateSwizzles();
    bool wantedAgain = false;
    {
        std::lock_guard guard(m_stateLock);
        // A prewarm or first subscriber arriving during the uninstall may have seen the swizzled
        // flag still set and skipped its own install. Looking again restores the swizzles for it;
        // if it did install them, the flag turns the call below into a no-op.
        wantedAgain = m_isPrewarmed;
    }
    if (wantedAgain || onNotificationResponse.subscriberCount() > 0)
        installNotificationDelegateSwizzles();
}

bool PushNotificationPublisher::isAppDelegateSwizzled() const
{
    std::lock_guard guard(m_delegateClassesLock);
    return static_cast<bool>(m_swizzledAppDelegateClass);
}

void PushNotificationPublisher::performSwizzleAppDelegateMethods()
{
    std::shared_ptr<InterposableClass> delegateClass;
    {
        std::lock_guard guard(m_delegateClassesLock);
        if (m_swizzledAppDelegateClass)
            return;
        // The class is remembered so that unswizzleAppDelegateMethods() undoes the exchange on
        // this same class, even if the application has set another delegate by then. Setting it
        // under the lock also makes a repeated call return early.
        delegateClass = m_swizzledAppDelegateClass = InterposableApplication::shared().delegate()->objectClass();
    }
    swizzleAddingIfNeeded(*delegateClass, InterposableApplication::didRegisterSelector, swizzledDidRegisterSelector,
                          *rootObjectClass(), std::nullopt);
    swizzleAddingIfNeeded(*delegateClass, InterposableApplication::didFailSelector, swizzledDidFailSelector,
                          *rootObjectClass(), std::nullopt);
}

void PushNotificationPublisher::unswizzleAppDelegateMethods()
{
    std::shared_ptr<InterposableClass> delegateClass;
    {
        std::lock_guard guard(m_delegateClassesLock);
        // Clearing the record in the same step as reading it lets a repeated call find nothing to
        // undo.
        delegateClass = std::exchange(m_swizzledAppDelegateClass, nullptr);
    }
    if (!delegateClass)
        return;
    for (auto [original, swizzled] : {std::pair{InterposableApplication::didRegisterSelector, swizzledDidRegisterSelector},
                                      std::pair{InterposableApplication::didFailSelector, swizzledDidFailSelector}}) {
        // Both are looked up afresh by selector, and exchanging the pair once more restores the
        // handlers. A pair with either method absent is left alone.
        std::shared_ptr<InterposableMethod> originalMethod = delegateClass->instanceMethod(original);
        std::shared_ptr<InterposableMethod> swizzledMethod = delegateClass->instanceMethod(swizzled);
        if (originalMethod && swizzledMethod)
            exchangeImplementations(*originalMethod, *swizzledMethod);
    }
}
