/*
 * Keeps named handlers in per-class tables and runs them by name. A message looks up its method
 * along the superclass chain, copies the implementation out and calls it; swizzling changes which
 * implementation an entry holds, so later messages take the new path without the sender knowing.
 * One lock guards all the class tables and the protocol list, and it is taken anew for each
 * operation, so a sequence of operations is not atomic as a whole.
 */
#include "RoreDed/Interposition/RoreDedInterposition.h"

#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/RoreDedLog.h"

#include <mutex>
#include <utility>

namespace {

roreded::GatedMutex& tableLock()
{
    static roreded::GatedMutex lock;
    return lock;
}

std::map<std::string, std::map<std::string, std::string>>& protocols()
{
    static std::map<std::string, std::map<std::string, std::string>> known;
    return known;
}

} // namespace

// Each call gives a new identity, even for the same function, so keep the returned pointer if it
// is to be compared later.
Implementation makeImplementation(InterposedFunction function)
{
    return std::make_shared<const InterposedFunction>(std::move(function));
}

InterposableMethod::InterposableMethod(std::string selector, Implementation implementation, std::string typeEncoding)
    : m_selector(std::move(selector))
    , m_implementation(std::move(implementation))
    , m_typeEncoding(std::move(typeEncoding))
{
}

Implementation InterposableMethod::implementation() const
{
    std::lock_guard guard(tableLock());
    return m_implementation;
}

// Only the implementations move; selectors and type encodings stay with their entries. Whoever
// already holds either method sees the change.
void exchangeImplementations(InterposableMethod& first, InterposableMethod& second)
{
    std::lock_guard guard(tableLock());
    std::swap(first.m_implementation, second.m_implementation);
}

std::shared_ptr<InterposableClass> InterposableClass::make(std::string name, std::shared_ptr<InterposableClass> superclass)
{
    // The constructor is private, which rules out std::make_shared here.
    return std::shared_ptr<InterposableClass>(new InterposableClass(std::move(name), std::move(superclass)));
}

InterposableClass::InterposableClass(std::string name, std::shared_ptr<InterposableClass> superclass)
    : m_name(std::move(name))
    , m_superclass(std::move(superclass))
{
}

std::shared_ptr<InterposableMethod> InterposableClass::instanceMethod(const std::string& selector) const
{
    std::lock_guard guard(tableLock());
    // The nearest class wins, so a subclass's own entry hides an inherited one. The entry returned
    // may belong to an ancestor, and changing it then affects that ancestor's other subclasses
    // too.
    for (const InterposableClass* each = this; each; each = each->m_superclass.get()) {
        auto found = each->m_methods.find(selector);
        if (found != each->m_methods.end())
            return found->second;
    }
    return nullptr;
}

bool InterposableClass::addMethod(const std::string& selector, Implementation implementation,
                                  const std::string& typeEncoding)
{
    std::lock_guard guard(tableLock());
    // Looks at this class's own table only: an inherited method does not block the addition, it
    // gets overridden.
    if (m_methods.count(selector))
        return false;
    m_methods.emplace(selector, std::make_shared<InterposableMethod>(selector, std::move(implementation), typeEncoding));
    return true;
}

Implementation InterposableClass::replaceMethod(const std::string& selector, Implementation implementation,
                                                const std::string& typeEncoding)
{
    std::lock_guard guard(tableLock());
    auto found = m_methods.find(selector);
    if (found == m_methods.end()) {
        m_methods.emplace(selector, std::make_shared<InterposableMethod>(selector, std::move(implementation), typeEncoding));
        return nullptr;
    }
    // An existing entry keeps its old type encoding; the argument is used only when an entry is
    // added.
    return std::exchange(found->second->m_implementation, std::move(implementation));
}

bool sendMessage(InterposableObject& receiver, const std::string& selector, const InterposedArguments& arguments)
{
    std::shared_ptr<InterposableMethod> method = receiver.objectClass()->instanceMethod(selector);
    // This copy keeps the handler alive while it runs, even if another thread replaces it
    // meanwhile. The lock is free again by the call, so a handler can send messages or swizzle.
    Implementation implementation = method ? method->implementation() : nullptr;
    if (!implementation)
        return false;
    (*implementation)(receiver, arguments);
    return true;
}

void registerProtocol(const std::string& name, std::map<std::string, std::string> optionalMethodTypeEncodings)
{
    std::lock_guard guard(tableLock());
    // Registering a name again replaces its whole list; nothing is merged.
    protocols()[name] = std::move(optionalMethodTypeEncodings);
}

bool isProtocolKnown(const std::string& name)
{
    std::lock_guard guard(tableLock());
    return protocols().count(name) > 0;
}

// Empty both for an unknown protocol and for a method it does not list; isProtocolKnown() tells
// the two apart.
std::optional<std::string> protocolMethodTypeEncoding(const std::string& name, const std::string& selector)
{
    std::lock_guard guard(tableLock());
    auto protocol = protocols().find(name);
    if (protocol == protocols().end())
        return std::nullopt;
    auto method = protocol->second.find(selector);
    if (method == protocol->second.end())
        return std::nullopt;
    return method->second;
}

const std::shared_ptr<InterposableClass>& rootObjectClass()
{
    static const std::shared_ptr<InterposableClass> root = InterposableClass::make("Object");
    return root;
}

void swizzleAddingIfNeeded(InterposableClass& target, const std::string& original, const std::string& swizzled,
                           InterposableClass& sourceClass, const std::optional<std::string>& noop)
{
    std::shared_ptr<InterposableMethod> replacement = sourceClass.instanceMethod(swizzled);
    if (!replacement) {
        roreDedLog("Swizzle failed: method not found for " + swizzled);
        return;
    }
    if (std::shared_ptr<InterposableMethod> originalMethod = target.instanceMethod(original)) {
        // Say `open` runs A, perhaps inherited, and the source's `my_open` runs B. The target gets
        // its own `my_open` running A, then its own `open` running B, and an ancestor's `open`
        // stays A. Adding first means B's forwarding call already finds A when B becomes
        // reachable.
        if (target.addMethod(swizzled, originalMethod->implementation(), originalMethod->typeEncoding()))
            target.replaceMethod(original, replacement->implementation(), replacement->typeEncoding());
        else if (std::shared_ptr<InterposableMethod> ownSwizzled = target.instanceMethod(swizzled))
            exchangeImplementations(*originalMethod, *ownSwizzled);
        return;
    }
    target.addMethod(original, replacement->implementation(), replacement->typeEncoding());
    // Something must stand under `swizzled`, or a forwarding call could find the source's own
    // handler by inheritance and call itself without end.
    std::shared_ptr<InterposableMethod> doNothing = noop ? sourceClass.instanceMethod(*noop) : nullptr;
    if (doNothing)
        target.addMethod(swizzled, doNothing->implementation(), doNothing->typeEncoding());
    else
        target.addMethod(swizzled, makeImplementation([](InterposableObject&, const InterposedArguments&) {}),
                         replacement->typeEncoding());
}
