/*
 * Checks what the client records for an exception: one entry per error in the chain, the type and
 * value texts, the frames and the images, and whether the stack is that of the throw or of the
 * capture. The synthetic flag tells these apart: false for a stack kept at the throw, true for the
 * capturing thread's. throwAtDepth makes stacks of known depth, so tests can compare frame counts
 * and addresses instead of names, which this program's frames lack. The last tests add pressure:
 * more live exceptions than stacks can be kept for, several threads, and a throw while a module
 * loads.
 */
#include "RoreDed/ErrorTracking/RoreDedExceptionProcessor.h"
#include "RoreDed/ErrorTracking/RoreDedExecutablePath.h"
#include "RoreDed/ErrorTracking/RoreDedStackCapture.h"
#include "RoreDed/ErrorTracking/RoreDedStackTraceProcessor.h"
#include "RoreDed/ErrorTracking/RoreDedThrowSiteStacks.h"
#include "Support/ChildProgram.h"
#include "RoreDed/Support/ValueBuilders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <dlfcn.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

namespace app {
// An application's own error type: events name it instead of the domain.
class LoadError : public RoreDedError {
public:
    using RoreDedError::RoreDedError;
};
} // namespace app

// Built on the first call and shared from then on. Initialization of a function's static is
// thread-safe, so the worker threads may call this too.
const RoreDedErrorTrackingConfig& config()
{
    static const RoreDedErrorTrackingConfig configuration;
    return configuration;
}

// A wrong count is recorded as a failure but does not end the test; an empty list gives an empty
// dictionary instead of reading a front that is not there.
RoreDedProperties onlyEntry(const std::vector<RoreDedProperties>& entries)
{
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? RoreDedProperties{} : entries.front();
}

// The call into the client is made here, so for an exception never thrown the recorded stack ends
// at this call. Tests that compare such stacks allow for this frame.
std::vector<RoreDedProperties> capturedHere(const std::exception_ptr& exception)
{
    return RoreDedExceptionProcessor::buildExceptionList(exception, true, "generic", config());
}

bool isSynthetic(const RoreDedProperties& entry)
{
    return entry.at("mechanism").getIf<RoreDedProperties>()->at("synthetic") == RoreDedValue(true);
}

// Calls itself `depth` more times, then throws.
[[gnu::noinline]] void throwAtDepth(int depth)
{
    if (depth > 0) {
        throwAtDepth(depth - 1);
        // Leaves work to do after the recursive call, so it cannot become a tail call that reuses
        // the frame. Each level must leave a frame of its own: depth 2 gives three frames of this
        // function.
        asm volatile("" ::: "memory");
        return;
    }
    throw std::runtime_error("deep");
}

// Catching unwinds the frames of throwAtDepth, so a stack that still shows them later can only
// have been recorded at the throw. The final return is there for the compiler, as throwAtDepth
// always ends in a throw.
std::exception_ptr thrownAtDepth(int depth)
{
    try {
        throwAtDepth(depth);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// An exception thrown `depth` calls below the function that catches it, with the stack it kept and the stack of
// that function's handler.
struct ThrownAndCaught {
    std::exception_ptr exception;
    std::vector<uint64_t> thrown;
    std::vector<uint64_t> handler; // innermost first: the capture's own frame, then the catching function's
};

// Kept out of line so that the catching function has a frame of its own in both stacks. Both are
// read inside the handler, which makes their outer callers the same.
[[gnu::noinline]] ThrownAndCaught throwAndCatchAtDepth(int depth)
{
    ThrownAndCaught stacks;
    try {
        throwAtDepth(depth);
    } catch (...) {
        stacks.exception = std::current_exception();
        stacks.thrown = throwSiteReturnAddresses(stacks.exception);
        // Left uninitialized: only as many elements as the call reports are copied.
        std::array<uint64_t, maximumCapturedFrames> here;
        stacks.handler.assign(here.begin(), here.begin() + static_cast<ptrdiff_t>(captureReturnAddresses(here)));
    }
    return stacks;
}

// An exception type that counts its destructions.
struct Counted {
    explicit Counted(std::atomic<int>& destroyed)
        : destroyed(&destroyed)
    {
    }
    // A copy would count its own destruction as well, so the totals below also show that throwing
    // and catching make no extra copies.
    Counted(const Counted& other) = default;
    ~Counted() { destroyed->fetch_add(1); }
    std::atomic<int>* destroyed;
};

} // namespace

TEST(ExceptionProcessor, ErrorValuesNameTheirDomainMessageCodeAndModule)
{
    struct Case {
        RoreDedError error;
        std::string value;
        std::optional<std::string> module;
    };
    // The detail text replaces the message unless it is empty, and an empty message becomes
    // "Error". The module is the domain up to its last dot: "com.example.net" gives "com.example",
    // while ".net" and "net" give none, as nothing stands before a dot.
    const std::vector<Case> cases = {
        {RoreDedError("NSCocoaErrorDomain", 4, "File missing"), "File missing (Code: 4)", std::nullopt},
        {RoreDedError("NSCocoaErrorDomain", 4, "File missing", "low-level detail"), "low-level detail (Code: 4)",
         std::nullopt},
        {RoreDedError("NSCocoaErrorDomain", 4, "File missing", ""), "File missing (Code: 4)", std::nullopt},
        {RoreDedError("com.example.net", -7, ""), "Error (Code: -7)", "com.example"},
        {RoreDedError(".net", 1, "x"), "x (Code: 1)", std::nullopt},
        {RoreDedError("net", 1, "x"), "x (Code: 1)", std::nullopt},
    };
    for (const Case& each : cases) {
        const RoreDedProperties entry = onlyEntry(
            RoreDedExceptionProcessor::buildExceptionList(each.error, true, "generic", config()));
        // A plain RoreDedError is named by its domain; a class derived from it is named by its own
        // type, as the next test shows.
        EXPECT_EQ(entry.at("type"), RoreDedValue(each.error.domain()));
        EXPECT_EQ(entry.at("value"), RoreDedValue(each.value));
        // Keeps a missing module apart from an empty one, which would also fail the comparison.
        EXPECT_EQ(entry.count("module") ? std::optional(*entry.at("module").getIf<std::string>()) : std::nullopt,
                  each.module);
        // An error passed as a value was not thrown, so its stack is the capturing thread's and is
        // marked synthetic.
        EXPECT_EQ(entry.at("mechanism"),
                  RoreDedValue(RoreDedProperties{{"type", "generic"}, {"handled", true}, {"synthetic", true}}));
        EXPECT_EQ(entry.at("thread_id"), RoreDedValue(static_cast<int64_t>(gettid())));
    }
}

TEST(ExceptionProcessor, AnErrorChainGivesOneEntryPerErrorNamedByItsOwnType)
{
    const auto cause = std::make_shared<RoreDedError>("D", 2, "disk");
    const app::LoadError error("com.example.load", 1, "cannot load", std::nullopt, cause);
    const std::vector<RoreDedProperties> entries =
        RoreDedExceptionProcessor::buildExceptionList(error, false, "custom", config());
    ASSERT_EQ(entries.size(), 2u);
    // The name comes without its namespaces, unlike the types of other C++ exceptions, which keep
    // "std::".
    EXPECT_EQ(entries[0].at("type"), RoreDedValue("LoadError"));
    EXPECT_EQ(entries[1].at("type"), RoreDedValue("D"));
    EXPECT_EQ(entries[1].at("value"), RoreDedValue("disk (Code: 2)"));
    EXPECT_EQ(entries[0].at("mechanism"),
              RoreDedValue(RoreDedProperties{{"type", "custom"}, {"handled", false}, {"synthetic", true}}));
    // The cause was not thrown either, so both entries carry the one stack taken at the capture.
    EXPECT_EQ(entries[0].at("stacktrace"), entries[1].at("stacktrace"));
}

TEST(ExceptionProcessor, CppExceptionsNameTheirRuntimeTypeAndFollowNestedExceptions)
{
    try {
        try {
            throw std::out_of_range("index 7");
        } catch (...) {
            // Throws the new exception with the one being handled inside it. The list runs from
            // the outermost to the innermost, so the loading failure comes first.
            std::throw_with_nested(std::runtime_error("loading failed"));
        }
    } catch (...) {
        const std::vector<RoreDedProperties> entries = capturedHere(std::current_exception());
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].at("type"), RoreDedValue("std::runtime_error"));
        EXPECT_EQ(entries[0].at("value"), RoreDedValue("loading failed"));
        EXPECT_EQ(entries[1].at("type"), RoreDedValue("std::out_of_range"));
        EXPECT_EQ(entries[1].at("value"), RoreDedValue("index 7"));
        EXPECT_EQ(entries[0].count("module"), 0u);
    }
}

TEST(ExceptionProcessor, ExceptionsNotDerivedFromStdExceptionStillGiveAnEntryWithoutValue)
{
    struct Unrelated {};
    // GoogleTest builds the class name from the suite and test names, and the local type is
    // qualified by it, so renaming this test changes the expected text.
    const std::string unrelatedType =
        "ExceptionProcessor_ExceptionsNotDerivedFromStdExceptionStillGiveAnEntryWithoutValue_Test::TestBody()::"
        "Unrelated";
    // The last row does derive from std::exception, but its message is empty, and an empty message
    // leaves the value out too.
    const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
        {std::make_exception_ptr(42), "int"},
        {std::make_exception_ptr("text"), "char const*"},
        {std::make_exception_ptr(Unrelated{}), unrelatedType},
        {std::make_exception_ptr(std::runtime_error("")), "std::runtime_error"},
    };
    for (const auto& [exception, type] : cases) {
        const RoreDedProperties entry = onlyEntry(capturedHere(exception));
        EXPECT_EQ(entry.at("type"), RoreDedValue(type));
        EXPECT_EQ(entry.count("value"), 0u) << type;
        EXPECT_EQ(entry.at("mechanism"),
                  RoreDedValue(RoreDedProperties{{"type", "generic"}, {"handled", true}, {"synthetic", true}}));
    }
    // A null pointer gives no entries at all rather than one without a type.
    EXPECT_TRUE(capturedHere(nullptr).empty());
}

TEST(ExceptionProcessor, TheLastFrameIsTheCallIntoTheClientAndTheClientsOwnFramesAreGone)
{
    const RoreDedProperties entry = onlyEntry(capturedHere(std::make_exception_ptr(std::logic_error("x"))));
    const RoreDedArray& frames = framesOf(entry);
    ASSERT_GE(frames.size(), 3u);
    const RoreDedProperties& innermost = *frames.back().getIf<RoreDedProperties>();
    // The test program is built without exported symbols, so its frames carry their image but no name.
    EXPECT_EQ(innermost.at("package"), RoreDedValue(roreDedExecutablePath()));
    EXPECT_EQ(innermost.at("in_app"), RoreDedValue(true));
    EXPECT_EQ(innermost.count("function"), 0u);
    Dl_info info{};
    // dladdr reports the load base of the file that holds capturedHere, which is this program, the
    // image the innermost frame must name.
    ASSERT_NE(dladdr(reinterpret_cast<const void*>(&capturedHere), &info), 0);
    EXPECT_EQ(innermost.at("image_addr"),
              RoreDedValue(hexAddressText(reinterpret_cast<uintptr_t>(info.dli_fbase))));
    for (const RoreDedValue& frame : frames)
        EXPECT_NE(frame.getIf<RoreDedProperties>()->at("module"), RoreDedValue("libroreded.so"));
    // The outermost frames are the C library's start-up code, not in-app.
    const RoreDedProperties& libcFrame = *frames[1].getIf<RoreDedProperties>();
    EXPECT_EQ(libcFrame.at("module"), RoreDedValue("libc.so.6"));
    EXPECT_EQ(libcFrame.at("in_app"), RoreDedValue(false));
}

TEST(ExceptionProcessor, ClientFramesDeeperInTheStackStay)
{
    // The client's own callback calls back into the application, which captures: only the innermost run of
    // client frames is dropped.
    RoreDedErrorTrackingConfig configuration;
    std::vector<RoreDedStackFrame> frames;
    // A return address lies after its call, so these stand one byte past the start of a function
    // and not at the start itself.
    const uint64_t inClient = reinterpret_cast<uintptr_t>(&hexAddressText) + 1;
    const uint64_t inProgram = reinterpret_cast<uintptr_t>(&capturedHere) + 1;
    const uint64_t unknown = 1;
    // Innermost first. Address 1 lies in no loaded image, so it is dropped in both modes and does
    // not end the run of client frames. Stripping removes the first three and leaves inProgram and
    // the last inClient, 2 frames; keeping leaves 4 of the 5.
    const std::vector<uint64_t> addresses = {inClient, unknown, inClient, inProgram, inClient};
    frames = RoreDedStackTraceProcessor::symbolicateAddresses(addresses, configuration,
                                                               RoreDedStackTraceProcessor::TopFrames::stripRoreDed);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].instructionAddress, inProgram);
    EXPECT_EQ(frames[1].module, "libroreded.so");
    // The tag in brackets is the mark the GNU C++ library's string ABI puts on functions that
    // return std::string.
    EXPECT_EQ(frames[1].function, "hexAddressText[abi:cxx11](unsigned long)");
    EXPECT_FALSE(frames[1].inApp);
    EXPECT_EQ(RoreDedStackTraceProcessor::symbolicateAddresses(addresses, configuration,
                                                               RoreDedStackTraceProcessor::TopFrames::keep)
                  .size(),
              4u);
}

TEST(ExceptionProcessor, ACaptureOnAnotherThreadCarriesThatThreadsId)
{
    int64_t threadId = 0;
    RoreDedProperties entry;
    // Joined before the results are read, so the two variables need no lock.
    std::thread([&] {
        threadId = gettid();
        entry = onlyEntry(capturedHere(std::make_exception_ptr(std::logic_error("x"))));
    }).join();
    EXPECT_NE(threadId, gettid());
    EXPECT_EQ(entry.at("thread_id"), RoreDedValue(threadId));
}

TEST(ExceptionProcessor, HandledPropertiesCarryTheLevelTheListAndTheImages)
{
    const RoreDedProperties properties = RoreDedExceptionProcessor::handledExceptionProperties(
        std::make_exception_ptr(std::invalid_argument("bad")), config());
    EXPECT_EQ(properties.at("$exception_level"), RoreDedValue("error"));
    const RoreDedArray& list = *properties.at("$exception_list").getIf<RoreDedArray>();
    ASSERT_EQ(list.size(), 1u);
    const RoreDedArray& images = *properties.at("$debug_images").getIf<RoreDedArray>();
    // At least the program and the C library, since the frames pass through both.
    EXPECT_GE(images.size(), 2u);
    for (const RoreDedValue& frame : framesOf(*list[0].getIf<RoreDedProperties>())) {
        const RoreDedValue& imageAddress = frame.getIf<RoreDedProperties>()->at("image_addr");
        // Frames are tied to their image by its load address, so that address must occur exactly
        // once: none missing and no duplicates.
        EXPECT_EQ(std::count_if(images.begin(), images.end(),
                                [&](const RoreDedValue& image) {
                                    return image.getIf<RoreDedProperties>()->at("image_addr") == imageAddress;
                                }),
                  1);
    }

    RoreDedProperties untouched{{"a", 1}};
    // With no exceptions nothing is added, not even an empty list.
    RoreDedExceptionProcessor::attachExceptionsAndDebugImages({}, untouched);
    EXPECT_EQ(untouched, (RoreDedProperties{{"a", 1}}));
    // An entry without a stack refers to no images, and the images' key is then left out instead
    // of holding an empty list.
    RoreDedExceptionProcessor::attachExceptionsAndDebugImages({RoreDedProperties{{"type", "T"}}}, untouched);
    EXPECT_EQ(untouched.count("$exception_list"), 1u);
    EXPECT_EQ(untouched.count("$debug_images"), 0u);
}

TEST(ExceptionProcessor, AThrownExceptionCarriesTheStackItWasThrownWithAndOneNeverThrownTheCapturingThreads)
{
    constexpr int depth = 12;
    const std::exception_ptr thrown = thrownAtDepth(depth);
    const RoreDedProperties thrownEntry = onlyEntry(capturedHere(thrown));
    const RoreDedProperties unthrownEntry = onlyEntry(capturedHere(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_FALSE(isSynthetic(thrownEntry));
    EXPECT_TRUE(isSynthetic(unthrownEntry));
    const RoreDedArray& thrownFrames = framesOf(thrownEntry);
    const RoreDedArray& unthrownFrames = framesOf(unthrownEntry);
    // The thrower lay `depth` calls below this function, which called the client for the other.
    EXPECT_GE(thrownFrames.size(), unthrownFrames.size() + depth);
    ASSERT_GE(unthrownFrames.size(), 3u);
    // The two innermost frames of the unthrown stack are left out: capturedHere, and this test,
    // whose two calls return to different addresses. Being outermost first, the shared callers
    // have the same indexes in both lists.
    for (size_t index = 0; index + 2 < unthrownFrames.size(); ++index)
        EXPECT_EQ(thrownFrames.at(index), unthrownFrames[index]) << "the callers below this test are shared: " << index;
    EXPECT_EQ(onlyEntry(capturedHere(thrown)), thrownEntry) << "every capture of it tells the same stack";
}

TEST(ExceptionProcessor, ADeepThrowKeepsItsWholeStackUpToTheBoundAndItsInnermostFramesBeyond)
{
    // 100 calls deep: every frame, from the thrower through the catching function and its callers to main and the
    // process's start.
    constexpr int depth = 100;
    const ThrownAndCaught deep = throwAndCatchAtDepth(depth);
    // Two entries are skipped further down, the capture's own frame and the catching function's,
    // and callers must remain after them for the comparison to mean something.
    ASSERT_GE(deep.handler.size(), 4u);
    // With a handler stack of 10, made of the capture's own frame, the catching function and 8
    // callers, the thrown stack holds 101 frames of throwAtDepth, the catching function and the
    // same 8: 110, which is 100 + 10.
    ASSERT_EQ(deep.thrown.size(), depth + deep.handler.size())
        << "the thrower, its " << depth << " callers below the catching function, that function, and its callers";
    // Index 0 is the throw itself. Indexes 1 to 100 are callers waiting in the same recursive
    // call, so they share one return address; index 101 is the catching function.
    for (int index = 2; index <= depth; ++index)
        EXPECT_EQ(deep.thrown[index], deep.thrown[1]) << "a recursive call: " << index;
    EXPECT_NE(deep.thrown[depth + 1], deep.thrown[1]) << "the catching function's frame";
    // Starts after the catching function on both sides, at index 2 and at index 102. That
    // function's own address differs, since one stack left it through throwAtDepth and the other
    // through the capture.
    EXPECT_TRUE(std::equal(deep.handler.begin() + 2, deep.handler.end(), deep.thrown.begin() + depth + 2))
        << "the catching function's callers, main among them";
    const RoreDedProperties entry = onlyEntry(capturedHere(deep.exception));
    const RoreDedArray& frames = framesOf(entry);
    ASSERT_EQ(frames.size(), deep.thrown.size());
    EXPECT_EQ(frames[1].getIf<RoreDedProperties>()->at("module"), RoreDedValue("libc.so.6"))
        << "the outermost frames are the C library's start-up code";

    // Deeper than the bound: the innermost frames, from the thrower up.
    const ThrownAndCaught deeper = throwAndCatchAtDepth(300);
    // Depth 300 leaves 301 frames of throwAtDepth, which must exceed the bound for the cut to fall
    // inside the recursion. What is kept is then the thrower and maximumThrowFrames - 1 equal
    // return addresses. Raising the bound past 301 calls for a deeper throw here.
    ASSERT_EQ(deeper.thrown.size(), maximumThrowFrames);
    EXPECT_TRUE(std::equal(deeper.thrown.begin(), deeper.thrown.begin() + 2, deep.thrown.begin()));
    EXPECT_EQ(std::count(deeper.thrown.begin(), deeper.thrown.end(), deep.thrown[1]),
              static_cast<ptrdiff_t>(maximumThrowFrames - 1));
}

TEST(ExceptionProcessor, RethrowingKeepsTheStackOfTheFirstThrowAndEveryNestedExceptionKeepsItsOwn)
{
    const std::exception_ptr thrown = thrownAtDepth(3);
    const RoreDedArray original = framesOf(onlyEntry(capturedHere(thrown)));
    std::exception_ptr rethrown;
    try {
        // Rethrown twice, once through the pointer and once by a bare throw; both keep the same
        // exception object and must not replace its stack.
        std::rethrow_exception(thrown);
    } catch (...) {
        try {
            throw;
        } catch (...) {
            rethrown = std::current_exception();
        }
    }
    EXPECT_EQ(framesOf(onlyEntry(capturedHere(rethrown))), original);

    std::vector<RoreDedProperties> entries;
    try {
        try {
            throwAtDepth(8);
        } catch (...) {
            std::throw_with_nested(std::logic_error("outer"));
        }
    } catch (...) {
        entries = capturedHere(std::current_exception());
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(isSynthetic(entries[0]));
    EXPECT_FALSE(isSynthetic(entries[1]));
    // The inner throw lies nine frames of throwAtDepth below this test. The outer one is thrown
    // inside std::throw_with_nested, which may add a few frames of its own, so the check asks for
    // 5 and not 9.
    EXPECT_GE(framesOf(entries[1]).size(), framesOf(entries[0]).size() + 5) << "the inner one was thrown deeper";
}

TEST(ExceptionProcessor, ThrownExceptionsAreDestroyedAsBeforeAndGiveBackWhatKeptTheirStacks)
{
    std::atomic<int> destroyed{0};
    // Far more exceptions than can keep their stacks at once, each destroyed when caught or when the last pointer
    // to it goes: every one of them is destroyed once, and those thrown afterwards still keep their stacks.
    constexpr int throws = 32 * maximumRecordedThrows;
    // Each exception dies at the end of its handler, before the next is thrown, so this loop
    // passes only through one live exception at a time.
    for (int index = 0; index < throws; ++index) {
        try {
            throw Counted(destroyed);
        } catch (const Counted&) {
        }
    }
    EXPECT_EQ(destroyed.load(), throws);
    {
        std::vector<std::exception_ptr> kept;
        for (int index = 0; index < throws; ++index) {
            try {
                throw Counted(destroyed);
            } catch (...) {
                // The pointer keeps the exception alive past its handler, so nothing is given back
                // while the loop runs and the room for stacks fills up.
                kept.push_back(std::current_exception());
            }
        }
        // Still the count of the first loop: none of the kept exceptions has been destroyed yet.
        EXPECT_EQ(destroyed.load(), throws);
        EXPECT_FALSE(isSynthetic(onlyEntry(capturedHere(kept.front()))));
        // An exception thrown when no room is left is still thrown and captured as usual, but its
        // entry falls back to the capturing thread's stack.
        EXPECT_TRUE(isSynthetic(onlyEntry(capturedHere(kept.back())))) << "no room was left to keep its stack";
    }
    EXPECT_EQ(destroyed.load(), 2 * throws);
    // Shows that destroying the kept exceptions freed their room, since a new throw has its stack
    // kept again.
    EXPECT_FALSE(isSynthetic(onlyEntry(capturedHere(thrownAtDepth(1)))));
}

TEST(ExceptionProcessor, ThreadsThrowingAndCapturingAtOnceEachGetTheirOwnStacks)
{
    constexpr int threads = 8;
    constexpr int rounds = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int thread = 0; thread < threads; ++thread)
        workers.emplace_back([&, thread] {
            for (int round = 0; round < rounds; ++round) {
                // Varies between threads and rounds, so a stack mixed up with another's is likely
                // to have the wrong length. Thread 3 in round 4 throws at 7 % 6 = 1.
                const int depth = (thread + round) % 6;
                const std::exception_ptr thrown = thrownAtDepth(depth);
                const std::vector<RoreDedProperties> entries = capturedHere(thrown);
                const std::exception_ptr shallow = thrownAtDepth(0);
                const std::vector<RoreDedProperties> shallowEntries = capturedHere(shallow);
                // The sizes are tested first, so that no entry is read from an empty list. Both
                // exceptions are thrown from this same function, which makes the difference in
                // frames exactly the depth, with no allowance for inlining.
                if (entries.size() != 1 || shallowEntries.size() != 1 || isSynthetic(entries[0])
                    || framesOf(entries[0]).size() != framesOf(shallowEntries[0]).size() + depth)
                    wrong.fetch_add(1);
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ExceptionProcessor, AProcessFirstThrowDoesNotWaitOnAThrowFromAModuleBeingLoaded)
{
    // The module's constructor throws with the loader's lock held while the main thread's first throw is under way;
    // looking up the runtime's throw entry takes that lock, so neither throw may wait for the other to finish it.
    const pid_t child = startProgram({FIRST_THROW_WHILE_LOADING_PROGRAM, THROWING_CONSTRUCTOR_MODULE});
    ASSERT_GT(child, 0);
    // The time limit turns two throws that wait for each other into a failed test instead of one
    // that never ends; no status means the child had not ended in time.
    const std::optional<int> status = exitStatusWithin(child, std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the two throws waited on each other";
    EXPECT_EQ(*status, 0) << "the first throw kept no stack";
}
