#include "RoreDed/ErrorTracking/RoreDedUnwindRules.h"

#include "RDCrashReporter/Source/Async/RDFrameReaderDwarfRow.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <link.h>
#include <utility>

namespace {

// What the FDE's pointer encodings may be relative to.
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};

} // namespace

// The C++ runtime's unwinder's own lookup of the FDE that covers a pc, exported by libgcc_s since its first versions.
extern "C" const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

namespace {

// DWARF register numbers of x86-64.
constexpr uint32_t framePointerRegister = 6;
constexpr uint32_t stackPointerRegister = 7;

template <typename Narrow>
bool narrowed(int64_t value, Narrow* result)
{
    if (!std::in_range<Narrow>(value))
        return false;
    *result = static_cast<Narrow>(value);
    return true;
}

// The rule of the row evaluated for a pc, when the row is one the walk can follow.
UnwindRule ruleOfRow(const rdcrash::async::dwarf_cfa_state<uint64_t>& row, const rdcrash_async_dwarf_cie_info& cie)
{
    UnwindRule rule;
    if (cie.signal_frame)
        return rule;
    rdcrash_dwarf_cfa_reg_rule_t how{};
    uint64_t value = 0;
    // A return address with no rule is undefined: the frame has no caller (a thread's or the program's first).
    if (!row.get_register_rule(static_cast<uint32_t>(cie.return_address_register), &how, &value)) {
        rule.kind = UnwindRule::Kind::outermost;
        return rule;
    }
    if (how != CFA_RULE_OFFSET || !narrowed(static_cast<int64_t>(value), &rule.returnAddressOffset))
        return rule;
    const rdcrash::async::dwarf_cfa_rule<uint64_t> cfa = row.get_cfa_rule();
    if ((cfa.type != CFA_TYPE_REGISTER && cfa.type != CFA_TYPE_REGISTER_SIGNED)
        || (cfa.reg != stackPointerRegister && cfa.reg != framePointerRegister)
        || !narrowed(static_cast<int64_t>(cfa.offset), &rule.cfaOffset))
        return rule;
    rule.cfaFromFramePointer = cfa.reg == framePointerRegister;
    if (row.get_register_rule(framePointerRegister, &how, &value) && how != CFA_RULE_SAME_VALUE) {
        if (how != CFA_RULE_OFFSET || !narrowed(static_cast<int64_t>(value), &rule.framePointerOffset))
            return rule;
        rule.framePointerSaved = true;
    }
    // The caller's stack pointer is the CFA unless a rule says otherwise, which none of the compilers' does.
    if (row.get_register_rule(stackPointerRegister, &how, &value))
        return rule;
    rule.kind = UnwindRule::Kind::step;
    return rule;
}

UnwindRule readRule(uint64_t returnAddress)
{
    // The call is the instruction before the return address, which may be the last of its function.
    const uint64_t pc = returnAddress - 1;
    dwarf_eh_bases bases{};
    const void* fde = _Unwind_Find_FDE(reinterpret_cast<void*>(pc), &bases);
    // No FDE ends the runtime's walk too, after this frame.
    if (!fde) {
        UnwindRule outermost;
        outermost.kind = UnwindRule::Kind::outermost;
        return outermost;
    }
    rdcrash::async::dwarf_cfa_state<uint64_t> row;
    rdcrash_async_dwarf_cie_info cie{};
    if (rdcrash_async_dwarf_local_row_at(fde, pc, &row, &cie) != RDCRASH_ERR_NONE)
        return UnwindRule();
    return ruleOfRow(row, cie);
}

// Rules kept by return address: an open-addressed table. An entry's key is the return address with the loaded
// images' generation in its top bits (user-space addresses leave them free), so that no walk finds a rule of an
// earlier generation; the first walk of a new generation to miss empties the table. A reader checks that the key
// stayed its own while it read the rule (the entry may be emptied and taken for another address meanwhile).
constexpr size_t keptRules = 8192;
constexpr size_t probedSlots = 8;
constexpr uint64_t emptyKey = 0;
constexpr uint64_t fillingKey = 1;
constexpr int generationShift = 48;

struct KeptRule {
    std::atomic<uint64_t> key{emptyKey};
    std::atomic<uint64_t> rule{0};
};
KeptRule s_rules[keptRules];
std::atomic<uint64_t> s_keptGeneration{0};

static_assert(sizeof(UnwindRule) == sizeof(uint64_t), "a rule is kept in one atomic word");

size_t firstSlot(uint64_t key)
{
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) % keptRules;
}

bool findKeptRule(uint64_t key, UnwindRule* rule)
{
    const size_t first = firstSlot(key);
    for (size_t step = 0; step < probedSlots; ++step) {
        KeptRule& slot = s_rules[(first + step) % keptRules];
        const uint64_t found = slot.key.load(std::memory_order_acquire);
        if (found == emptyKey)
            return false;
        if (found != key)
            continue;
        const uint64_t word = slot.rule.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.key.load(std::memory_order_relaxed) != key)
            return false;
        *rule = std::bit_cast<UnwindRule>(word);
        return true;
    }
    return false;
}

void keepRule(uint64_t key, const UnwindRule& rule)
{
    const size_t first = firstSlot(key);
    for (size_t step = 0; step < probedSlots; ++step) {
        KeptRule& slot = s_rules[(first + step) % keptRules];
        uint64_t expected = emptyKey;
        if (slot.key.compare_exchange_strong(expected, fillingKey, std::memory_order_relaxed)) {
            std::atomic_thread_fence(std::memory_order_release);
            slot.rule.store(std::bit_cast<uint64_t>(rule), std::memory_order_relaxed);
            slot.key.store(key, std::memory_order_release);
            return;
        }
    }
}

// Empties the table once for each newer generation, taking no entry being filled.
void forgetEarlierGenerations(uint64_t generation)
{
    uint64_t kept = s_keptGeneration.load(std::memory_order_relaxed);
    do {
        if (kept >= generation)
            return;
    } while (!s_keptGeneration.compare_exchange_weak(kept, generation, std::memory_order_relaxed));
    for (KeptRule& slot : s_rules) {
        uint64_t found = slot.key.load(std::memory_order_relaxed);
        if (found != emptyKey && found != fillingKey)
            slot.key.compare_exchange_strong(found, emptyKey, std::memory_order_relaxed);
    }
}

} // namespace

uint64_t loadedImagesGeneration()
{
    uint64_t unloaded = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* result) {
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
                *static_cast<uint64_t*>(result) = info->dlpi_subs;
            return 1;
        },
        &unloaded);
    return unloaded;
}

UnwindRule unwindRuleAt(uint64_t returnAddress, uint64_t loadedImagesGeneration)
{
    const uint64_t key = returnAddress | (loadedImagesGeneration << generationShift);
    UnwindRule rule;
    if (findKeptRule(key, &rule))
        return rule;
    forgetEarlierGenerations(loadedImagesGeneration);
    rule = readRule(returnAddress);
    keepRule(key, rule);
    return rule;
}
