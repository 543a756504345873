#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The client's explicit stand-in for run-time method replacement: classes with per-class tables of named,
// replaceable handlers, objects that know their class, and messages sent by name that run the handler found on
// the class or its nearest ancestor. The platform layer dispatches its events (a notification's response, a
// device token) as messages through these tables, so the client can put its own handler in front of the
// application's and remove it again, while the application's handler still runs with the same arguments.
//
// Every table operation takes one process-wide lock; handlers run outside it.

class InterposableObject;
using InterposedArguments = std::vector<std::any>;
using InterposedFunction = std::function<void(InterposableObject& receiver, const InterposedArguments& arguments)>;
// One implementation; compared by identity, like the code pointer it stands for.
using Implementation = std::shared_ptr<const InterposedFunction>;

Implementation makeImplementation(InterposedFunction function);

// One entry of a class's table. Exchanging two entries swaps their implementations in place.
class InterposableMethod {
public:
    InterposableMethod(std::string selector, Implementation implementation, std::string typeEncoding);

    const std::string& selector() const { return m_selector; }
    Implementation implementation() const;
    const std::string& typeEncoding() const { return m_typeEncoding; }

private:
    friend class InterposableClass;
    friend void exchangeImplementations(InterposableMethod& first, InterposableMethod& second);

    const std::string m_selector;
    Implementation m_implementation; // under the table lock
    const std::string m_typeEncoding;
};

void exchangeImplementations(InterposableMethod& first, InterposableMethod& second);

class InterposableClass {
public:
    static std::shared_ptr<InterposableClass> make(std::string name, std::shared_ptr<InterposableClass> superclass = {});

    const std::string& name() const { return m_name; }
    const std::shared_ptr<InterposableClass>& superclass() const { return m_superclass; }

    // The method for the selector on this class or its nearest ancestor that has one.
    std::shared_ptr<InterposableMethod> instanceMethod(const std::string& selector) const;
    // Adds the method when this class has none of its own under that selector; false otherwise.
    bool addMethod(const std::string& selector, Implementation implementation, const std::string& typeEncoding);
    // Sets this class's own method, adding it when absent; returns the implementation it had of its own, if any.
    Implementation replaceMethod(const std::string& selector, Implementation implementation,
                                 const std::string& typeEncoding);

private:
    InterposableClass(std::string name, std::shared_ptr<InterposableClass> superclass);

    const std::string m_name;
    const std::shared_ptr<InterposableClass> m_superclass;
    std::map<std::string, std::shared_ptr<InterposableMethod>> m_methods; // under the table lock
};

class InterposableObject {
public:
    explicit InterposableObject(std::shared_ptr<InterposableClass> objectClass) : m_class(std::move(objectClass)) {}
    virtual ~InterposableObject() = default;

    const std::shared_ptr<InterposableClass>& objectClass() const { return m_class; }

private:
    const std::shared_ptr<InterposableClass> m_class;
};

// Runs the receiver's method for the selector with the arguments; false when its class has none.
bool sendMessage(InterposableObject& receiver, const std::string& selector, const InterposedArguments& arguments);

// Interfaces that list optional methods with their type encodings, as classes adopting them may leave them out.
void registerProtocol(const std::string& name, std::map<std::string, std::string> optionalMethodTypeEncodings);
bool isProtocolKnown(const std::string& name);
std::optional<std::string> protocolMethodTypeEncoding(const std::string& name, const std::string& selector);

// The root class: where the client's own replacement handlers live before they are exchanged in.
const std::shared_ptr<InterposableClass>& rootObjectClass();

// Makes calls of `original` on the target run `swizzled`'s handler from `sourceClass`, whose own forwarding
// call of `swizzled` then runs what `original` did before. A target without `original` gets the handler added
// under it, and under `swizzled` the do-nothing `noop` of the source class, or an empty handler.
void swizzleAddingIfNeeded(InterposableClass& target, const std::string& original, const std::string& swizzled,
                           InterposableClass& sourceClass, const std::optional<std::string>& noop);
