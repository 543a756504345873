#include "RoreDed/ErrorTracking/RoreDedThrowSiteStacks.h"

#include "RoreDed/ErrorTracking/RoreDedStackCapture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <typeinfo>

namespace {

using Destroy = void (*)(void*);
using Throw = void (*)(void*, std::type_info*, Destroy);

// One thrown exception's stack. `object` is null while the slot is free, `claimed` while a throw fills it, and the
// thrown object from then until the exception is destroyed.
struct ThrowSite {
    std::atomic<void*> object{nullptr};
    Destroy destroy = nullptr;
    size_t count = 0;
    uint64_t addresses[maximumThrowFrames];
};

ThrowSite s_sites[maximumRecordedThrows];
char s_claimedMark;
void* const claimed = &s_claimedMark;

// An object's slot lies within this many slots from the object's own place, wrapping at the end of the table.
constexpr size_t searchedSlots = 16;

size_t firstSlot(const void* object)
{
    const uint64_t address = reinterpret_cast<uintptr_t>(object) >> 4;
    return static_cast<size_t>((address * 0x9E3779B97F4A7C15ull) >> 32) % maximumRecordedThrows;
}

ThrowSite* findSite(const void* object)
{
    const size_t first = firstSlot(object);
    for (size_t step = 0; step < searchedSlots; ++step) {
        ThrowSite& site = s_sites[(first + step) % maximumRecordedThrows];
        if (site.object.load(std::memory_order_acquire) == object)
            return &site;
    }
    return nullptr;
}

ThrowSite* claimSite(const void* object)
{
    const size_t first = firstSlot(object);
    for (size_t step = 0; step < searchedSlots; ++step) {
        ThrowSite& site = s_sites[(first + step) % maximumRecordedThrows];
        void* expected = nullptr;
        if (site.object.compare_exchange_strong(expected, claimed, std::memory_order_acquire))
            return &site;
    }
    return nullptr;
}

// The code of one function, as the dynamic loader knows it from the image's symbols; empty when it does not.
struct CodeRange {
    uintptr_t start = 0;
    uintptr_t end = 0;

    // Whether a return address returns into this function (the call may be its last instruction).
    bool holdsReturnAddress(uint64_t address) const { return address > start && address <= end; }
};

CodeRange functionRange(const void* address)
{
    Dl_info info{};
    void* entry = nullptr;
    if (!address || dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || !entry || !info.dli_saddr)
        return {};
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    const auto start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    return {start, start + symbol->st_size};
}

struct ThrowEntries {
    // The definition ours hides: the C++ runtime's.
    Throw next = nullptr;
    // Ours, and the definition the process's calls reach first when that is not ours (a sanitizer's runtime, whose
    // own calls ours in turn): frames of either lie between the walk and the thrower.
    CodeRange own;
    CodeRange first;
};

ThrowEntries throwEntries();

// The frames the throw was made from: the walk's own and the throw entries' frames left out.
size_t throwerFrame(const uint64_t* addresses, size_t count, const ThrowEntries& entries)
{
    size_t index = 0;
    while (index < count && !entries.own.holdsReturnAddress(addresses[index]))
        ++index;
    while (index < count
           && (entries.own.holdsReturnAddress(addresses[index]) || entries.first.holdsReturnAddress(addresses[index])))
        ++index;
    return index;
}

// Stands in for the exception's destructor: frees the exception's slot, then destroys it as the thrower asked. Only
// exceptions that hold a slot are given it, so the slot is there.
void releaseThrowSite(void* object)
{
    ThrowSite* site = findSite(object);
    if (!site)
        return;
    const Destroy destroy = site->destroy;
    site->object.store(nullptr, std::memory_order_release);
    if (destroy)
        destroy(object);
}

// Keeps the thrower's stack in a free slot; false when no frame of the thrower was found or no slot is free. Never
// inlined: the compiler takes __cxa_throw for a cold function and would compile this into it for size, which made a
// throw 3 µs slower.
[[gnu::noinline]] bool recordThrowSite(void* object, Destroy destroy, const ThrowEntries& entries)
{
    constexpr size_t entryFrames = 8;
    std::array<uint64_t, maximumThrowFrames + entryFrames> walked;
    const size_t count = captureReturnAddresses(walked);
    const size_t thrower = throwerFrame(walked.data(), count, entries);
    if (thrower == count)
        return false;
    ThrowSite* site = claimSite(object);
    if (!site)
        return false;
    site->destroy = destroy;
    site->count = std::min(count - thrower, maximumThrowFrames);
    std::copy_n(walked.begin() + static_cast<ptrdiff_t>(thrower), site->count, site->addresses);
    site->object.store(object, std::memory_order_release);
    return true;
}

} // namespace

// The C++ runtime's throw entry, over the runtime's own, which it calls in the end. An exception whose stack was
// kept gets releaseThrowSite as its destructor, so that the runtime frees the slot wherever it destroys it. The type
// is declared as the compiler declares it for itself on meeting a throw expression (void*): any throw expression
// earlier in this file, or in a precompiled header, would make a std::type_info* here a conflicting declaration.
extern "C" [[noreturn]] __attribute__((visibility("default"))) void __cxa_throw(void* object, void* type,
                                                                               Destroy destroy)
{
    const ThrowEntries entries = throwEntries();
    if (recordThrowSite(object, destroy, entries))
        destroy = releaseThrowSite;
    if (!entries.next)
        std::terminate();
    entries.next(object, static_cast<std::type_info*>(type), destroy);
    __builtin_unreachable();
}

// This library's own definition, whichever definition the process's calls reach first.
extern "C" [[noreturn]] void rorededOwnThrowEntry(void* object, void* type, Destroy destroy)
    __attribute__((alias("__cxa_throw"), visibility("hidden"), cold));

namespace {

ThrowEntries findThrowEntries()
{
    ThrowEntries found;
    found.next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    found.own = functionRange(reinterpret_cast<void*>(&rorededOwnThrowEntry));
    void* first = dlsym(RTLD_DEFAULT, "__cxa_throw");
    if (first != reinterpret_cast<void*>(&rorededOwnThrowEntry))
        found.first = functionRange(first);
    return found;
}

ThrowEntries s_throwEntries;
enum class EntriesState { unknown, storing, known };
std::atomic<EntriesState> s_throwEntriesState{EntriesState::unknown};

// Found by the first throw and kept. No throw waits for another to find them: the loader's lookups take its lock,
// which a thread running a library's constructor holds while that constructor throws, so a throw that waited for
// the one finding them could wait for ever. A throw that finds them not kept yet finds them itself.
ThrowEntries throwEntries()
{
    if (s_throwEntriesState.load(std::memory_order_acquire) == EntriesState::known)
        return s_throwEntries;
    const ThrowEntries found = findThrowEntries();
    EntriesState expected = EntriesState::unknown;
    if (s_throwEntriesState.compare_exchange_strong(expected, EntriesState::storing, std::memory_order_acquire)) {
        s_throwEntries = found;
        s_throwEntriesState.store(EntriesState::known, std::memory_order_release);
    }
    return found;
}

} // namespace

std::vector<uint64_t> throwSiteReturnAddresses(const std::exception_ptr& exception) noexcept
{
    if (!exception)
        return {};
    // The C++ runtime's exception_ptr is the address of the thrown object, the one its throw was given.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    void* object = nullptr;
    std::memcpy(&object, &exception, sizeof object);
    const ThrowSite* site = findSite(object);
    if (!site)
        return {};
    try {
        return std::vector<uint64_t>(site->addresses, site->addresses + site->count);
    } catch (...) {
        return {};
    }
}
