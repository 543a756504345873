/*
 * Turns an error and its chain of causes into a list of property dictionaries and puts that list,
 * with the matching images, into an event's properties. The two list builders walk the chain from
 * the outermost error inward; an entry starts in commonEntry and then gains the fields of its own
 * kind. Stacks are walked on the calling thread or, for a thrown C++ exception, built from the
 * addresses kept at its throw. Symbolication reads the config passed in, and no state is kept
 * between calls. A list builder that fails answers an empty list, not a partial one.
 */
#include "RoreDed/ErrorTracking/RoreDedExceptionProcessor.h"

#include "RoreDed/ErrorTracking/RoreDedCaughtException.h"
#include "RoreDed/ErrorTracking/RoreDedDebugImageProvider.h"
#include "RoreDed/ErrorTracking/RoreDedStackCapture.h"
#include "RoreDed/ErrorTracking/RoreDedStackTraceProcessor.h"
#include "RoreDed/ErrorTracking/RoreDedSymbolNames.h"
#include "RoreDed/ErrorTracking/RoreDedThrowSiteStacks.h"

#include <array>
#include <typeinfo>
#include <unistd.h>

namespace RoreDedExceptionProcessor {

namespace {

// The calling thread's stack as a "stacktrace" value, outermost frame first, the client's own innermost frames
// left out; nothing when no frame remains.
std::optional<RoreDedValue> capturingThreadStacktrace(const RoreDedErrorTrackingConfig& config)
{
    // The walk records innermost frames first and stops when the array is full, so a very deep
    // stack loses its outermost frames.
    std::array<uint64_t, maximumCapturedFrames> addresses;
    const size_t count = captureReturnAddresses(addresses);
    // Just the first count slots were written, hence the span. The walk starts inside this client,
    // so its own top frames are stripped to let the trace end in the application's code.
    const std::vector<RoreDedStackFrame> frames = RoreDedStackTraceProcessor::symbolicateAddresses(
        std::span(addresses.data(), count), config, RoreDedStackTraceProcessor::TopFrames::stripRoreDed);
    if (frames.empty())
        return std::nullopt;
    return RoreDedValue(rawStacktrace(frames));
}

// A "stacktrace" value of the given return addresses (innermost first), outermost frame first, every frame kept;
// nothing when no frame remains.
std::optional<RoreDedValue> buildStacktraceFromAddresses(std::span<const uint64_t> addresses,
                                                         const RoreDedErrorTrackingConfig& config)
{
    // These addresses were recorded at a throw and not by a walk from here, so there are no
    // capture frames on top to strip.
    const std::vector<RoreDedStackFrame> frames =
        RoreDedStackTraceProcessor::symbolicateAddresses(addresses, config, RoreDedStackTraceProcessor::TopFrames::keep);
    if (frames.empty())
        return std::nullopt;
    return RoreDedValue(rawStacktrace(frames));
}

// Where an entry's stack comes from: the capturing thread's, or the error's own.
enum class StackSource { capturingThread, thrown };

// The part of an entry every kind of error shares. A stack that is the capturing thread's is marked synthetic.
RoreDedProperties commonEntry(bool handled, std::string_view mechanismType,
                              const std::optional<RoreDedValue>& stacktrace, StackSource source)
{
    // The thread id is that of the thread building the entry, even when the stack belongs to a
    // throw that happened elsewhere. The synthetic flag follows the source alone, so it is also
    // set when no stack was found.
    RoreDedProperties entry{
        {"thread_id", static_cast<int64_t>(gettid())},
        {"mechanism",
         RoreDedProperties{{"type", std::string(mechanismType)},
                           {"handled", handled},
                           {"synthetic", source == StackSource::capturingThread}}},
    };
    if (stacktrace)
        entry["stacktrace"] = *stacktrace;
    return entry;
}

// The name after the last "::" outside template arguments.
std::string unqualifiedName(const std::string& name)
{
    // Counts open angle brackets so that a "::" inside template arguments is passed over: in
    // "app::Box<std::string>" the first "::" moves start to 5, the second is at depth 1, and the
    // result is "Box<std::string>". A name without "::" comes back whole.
    int depth = 0;
    size_t start = 0;
    for (size_t index = 0; index < name.size(); ++index) {
        if (name[index] == '<')
            ++depth;
        else if (name[index] == '>')
            --depth;
        else if (depth == 0 && name[index] == ':' && index + 1 < name.size() && name[index + 1] == ':')
            start = index + 2;
    }
    return name.substr(start);
}

RoreDedProperties errorEntry(const RoreDedError& error, bool handled, std::string_view mechanismType,
                             const std::optional<RoreDedValue>& stacktrace)
{
    // An error value records no stack of its own, so its entry is marked synthetic.
    RoreDedProperties entry = commonEntry(handled, mechanismType, stacktrace, StackSource::capturingThread);
    // The virtual destructor makes typeid see the dynamic type, so a derived error is recognised
    // even through a base reference.
    entry["type"] = typeid(error) == typeid(RoreDedError) ? error.domain()
                                                          : unqualifiedName(demangledName(typeid(error).name()));
    // An empty text counts as missing at both steps. With neither text given and code 7, the value
    // becomes "Error (Code: 7)".
    std::string message = error.debugDescription().value_or("");
    if (message.empty())
        message = error.localizedDescription();
    if (message.empty())
        message = "Error";
    entry["value"] = message + " (Code: " + std::to_string(error.code()) + ")";
    // The domain "com.example.network" gives the module "com.example". A domain without a dot, or
    // whose sole dot comes first, gives no module, as nothing would stand before the dot.
    const size_t lastDot = error.domain().rfind('.');
    if (lastDot != std::string::npos && lastDot > 0)
        entry["module"] = error.domain().substr(0, lastDot);
    return entry;
}

RoreDedProperties exceptionEntry(const RoreDedCaughtException& exception, bool handled,
                                 std::string_view mechanismType, const std::optional<RoreDedValue>& stacktrace,
                                 StackSource source)
{
    RoreDedProperties entry = commonEntry(handled, mechanismType, stacktrace, source);
    // An empty type is left out like a missing one, while an empty message is still written as an
    // empty value.
    if (exception.type && !exception.type->empty())
        entry["type"] = *exception.type;
    if (exception.message)
        entry["value"] = *exception.message;
    return entry;
}

} // namespace

std::vector<RoreDedProperties> buildExceptionList(const RoreDedError& error, bool handled,
                                                  std::string_view mechanismType,
                                                  const RoreDedErrorTrackingConfig& config) noexcept
{
    try {
        // Walked once before the loop, so all entries of the chain share the same stack.
        const std::optional<RoreDedValue> stacktrace = capturingThreadStacktrace(config);
        std::vector<RoreDedProperties> entries;
        // Raw pointers suffice here: the caller's error keeps the first cause alive, and a cause
        // keeps the next one.
        for (const RoreDedError* link = &error; link; link = link->underlyingError().get())
            entries.push_back(errorEntry(*link, handled, mechanismType, stacktrace));
        return entries;
    } catch (...) {
        return {};
    }
}

std::vector<RoreDedProperties> buildExceptionList(const std::exception_ptr& exception, bool handled,
                                                  std::string_view mechanismType,
                                                  const RoreDedErrorTrackingConfig& config) noexcept
{
    try {
        if (!exception)
            return {};
        // Walked at most once, for the links that were never thrown.
        std::optional<std::optional<RoreDedValue>> capturingThread;
        std::vector<RoreDedProperties> entries;
        for (std::exception_ptr link = exception; link;) {
            RoreDedCaughtException described = RoreDedCaughtException::describe(link);
            // Looked up per link, because a nested exception was thrown at a place of its own; one
            // chain can therefore mix thrown and synthetic stacks.
            const std::vector<uint64_t> thrownFrom = throwSiteReturnAddresses(link);
            if (!thrownFrom.empty()) {
                entries.push_back(exceptionEntry(described, handled, mechanismType,
                                                 buildStacktraceFromAddresses(thrownFrom, config), StackSource::thrown));
            } else {
                // The outer optional tells whether the walk was done, the inner one whether it
                // found frames. A walk that found nothing is thus not repeated for the next link.
                if (!capturingThread)
                    capturingThread = capturingThreadStacktrace(config);
                entries.push_back(exceptionEntry(described, handled, mechanismType, *capturingThread,
                                                 StackSource::capturingThread));
            }
            // Moves on to the nested exception; a null pointer there ends the loop.
            link = described.nested;
        }
        return entries;
    } catch (...) {
        return {};
    }
}

// An empty list leaves the properties untouched; otherwise a list already set under the same key
// is replaced.
void attachExceptionsAndDebugImages(const std::vector<RoreDedProperties>& exceptions,
                                    RoreDedProperties& properties) noexcept
{
    try {
        if (exceptions.empty())
            return;
        RoreDedArray list(exceptions.begin(), exceptions.end());
        // Set before the images are looked up, so a failure while collecting them still leaves the
        // entries in the event. The list is a copy, which keeps the exceptions intact for that
        // lookup.
        properties["$exception_list"] = std::move(list);
        RoreDedArray images = RoreDedDebugImageProvider::getDebugImagesFromExceptions(exceptions);
        if (!images.empty())
            properties["$debug_images"] = std::move(images);
    } catch (...) {
    }
}

namespace {

constexpr std::string_view handledMechanism = "generic";

RoreDedProperties handledProperties(const std::vector<RoreDedProperties>& exceptions)
{
    // The level is set first and does not depend on the entries: a null exception pointer or a
    // failed list build still yields properties, holding just the level.
    RoreDedProperties properties{{"$exception_level", "error"}};
    attachExceptionsAndDebugImages(exceptions, properties);
    return properties;
}

} // namespace

RoreDedProperties handledExceptionProperties(const RoreDedError& error,
                                             const RoreDedErrorTrackingConfig& config) noexcept
{
    // An empty result means that building the properties themselves failed, since a failure within
    // the list build is already absorbed there.
    try {
        return handledProperties(buildExceptionList(error, true, handledMechanism, config));
    } catch (...) {
        return {};
    }
}

RoreDedProperties handledExceptionProperties(const std::exception_ptr& exception,
                                             const RoreDedErrorTrackingConfig& config) noexcept
{
    try {
        return handledProperties(buildExceptionList(exception, true, handledMechanism, config));
    } catch (...) {
        return {};
    }
}

} // namespace RoreDedExceptionProcessor
