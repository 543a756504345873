#pragma once

// The row table of DWARF call-frame evaluation: how to compute the canonical frame address (CFA) and where each
// saved register lives, built by running a CIE's and an FDE's call-frame instructions up to a pc, then applied to
// a thread state to produce the caller's registers. Fixed capacities keep it on the stack: 100 register rules
// shared by 6 rows (the current one and up to 5 remembered), 14 hash buckets per row. Each template exists for a
// 32-bit and a 64-bit machine word. RUNS-DURING-CRASH: every function here; nothing is allocated.

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfEncoding.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncStackWindow.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncThreadState.h"

#include <cstdint>

enum rdcrash_dwarf_cfa_reg_rule_t : std::uint8_t {
    CFA_RULE_OFFSET = 0,
    CFA_RULE_VAL_OFFSET = 1,
    CFA_RULE_REGISTER = 2,
    CFA_RULE_EXPRESSION = 3,
    CFA_RULE_VAL_EXPRESSION = 4,
    CFA_RULE_SAME_VALUE = 5,
};

enum rdcrash_dwarf_cfa_type_t : std::uint8_t {
    CFA_TYPE_UNDEFINED = 0,
    CFA_TYPE_EXPRESSION = 1,
    CFA_TYPE_REGISTER = 2,
    CFA_TYPE_REGISTER_SIGNED = 3,
};

namespace rdcrash::async {

template <typename machine_ptr>
struct dwarf_cfa_rule {
    rdcrash_dwarf_cfa_type_t type = CFA_TYPE_UNDEFINED;
    std::uint32_t reg = 0;
    // Unsigned or signed by type.
    machine_ptr offset = 0;
    // Task address and length of the expression.
    std::uint64_t expression_address = 0;
    std::uint64_t expression_length = 0;
};

template <typename machine_ptr>
class dwarf_cfa_state_iterator;

template <typename machine_ptr>
class dwarf_cfa_state {
public:
    static constexpr std::uint8_t kEntries = 100;
    static constexpr std::uint8_t kRows = 6;
    static constexpr std::uint8_t kBuckets = 14;
    static constexpr std::uint8_t kNone = 255;

    dwarf_cfa_state();
    // Back to the state of a new object: no rules, no remembered rows (a few bytes written, not the whole object).
    void reset();

    bool set_register(std::uint32_t reg, rdcrash_dwarf_cfa_reg_rule_t rule, machine_ptr value);
    bool get_register_rule(std::uint32_t reg, rdcrash_dwarf_cfa_reg_rule_t* rule, machine_ptr* value) const;
    void remove_register(std::uint32_t reg);
    std::uint8_t get_register_count() const;

    void set_cfa_register(std::uint32_t reg, machine_ptr offset);
    void set_cfa_register_signed(std::uint32_t reg, machine_ptr offset);
    void set_cfa_expression(std::uint64_t address, std::uint64_t length);
    dwarf_cfa_rule<machine_ptr> get_cfa_rule() const;

    bool push_state();
    bool pop_state();

    // Runs the instructions [base + offset, + length) of `mobj` from `initial_location` while the location stays
    // at or below `pc` (pc 0: to the end).
    rdcrash_error_t eval_program(const rdcrash_async_mobject* mobj, machine_ptr pc, machine_ptr initial_location,
                                 const rdcrash_async_dwarf_cie_info* cie,
                                 const gnu_ehptr_reader<machine_ptr>* reader,
                                 const rdcrash_async_byteorder* byteorder, std::uint64_t base_address,
                                 std::int64_t offset, std::uint64_t length);

    // The caller's registers from the current frame's. When the return-address column is the program counter's own
    // (x86-64) and has no rule, the caller is left without "pc": the row says there is no caller. Saved registers
    // are read through `stack` when one is given.
    rdcrash_error_t apply_state(rdcrash_task_t task, const rdcrash_async_dwarf_cie_info* cie,
                                const rdcrash_async_thread_state* current, const rdcrash_async_byteorder* byteorder,
                                rdcrash_async_thread_state* caller,
                                rdcrash_async_stack_window* stack = nullptr) const;

private:
    friend class dwarf_cfa_state_iterator<machine_ptr>;

    struct entry {
        machine_ptr value;
        std::uint32_t reg;
        rdcrash_dwarf_cfa_reg_rule_t rule;
        std::uint8_t next;
    };
    struct row {
        dwarf_cfa_rule<machine_ptr> cfa;
        std::uint8_t count;
        std::uint8_t buckets[kBuckets];
    };

    // A rule as a program found it, kept for DW_CFA_restore.
    struct saved_rule {
        machine_ptr value;
        std::uint32_t reg;
        rdcrash_dwarf_cfa_reg_rule_t rule;
    };

    void clear_row(row* target);
    // Copies the current row's rules to `target` (room for kEntries) and returns their number.
    std::uint8_t save_rules(saved_rule* target) const;

    entry m_entries[kEntries];
    row m_rows[kRows];
    std::uint8_t m_current;
    // Released entries, linked by `next`; entries from m_unused on were never taken.
    std::uint8_t m_free;
    std::uint8_t m_unused;
};

// Visits the current row's rules: buckets in order, each bucket's entries in insertion order.
template <typename machine_ptr>
class dwarf_cfa_state_iterator {
public:
    explicit dwarf_cfa_state_iterator(const dwarf_cfa_state<machine_ptr>* state) : m_state(state) {}
    bool next(std::uint32_t* reg, rdcrash_dwarf_cfa_reg_rule_t* rule, machine_ptr* value);

private:
    std::uint8_t m_bucket = 0;
    std::uint8_t m_entry = dwarf_cfa_state<machine_ptr>::kNone;
    const dwarf_cfa_state<machine_ptr>* m_state;
};

// Here rather than with the rest: applying a row steps through its rules twice, and inline that costs far less.
template <typename machine_ptr>
inline bool dwarf_cfa_state_iterator<machine_ptr>::next(std::uint32_t* reg, rdcrash_dwarf_cfa_reg_rule_t* rule,
                                                        machine_ptr* value) {
    using state = dwarf_cfa_state<machine_ptr>;
    const auto& current = m_state->m_rows[m_state->m_current];
    if (m_entry != state::kNone) {
        m_entry = m_state->m_entries[m_entry].next;
    }
    while (m_entry == state::kNone) {
        if (m_bucket >= state::kBuckets) {
            return false;
        }
        m_entry = current.buckets[m_bucket++];
    }
    *reg = m_state->m_entries[m_entry].reg;
    *rule = m_state->m_entries[m_entry].rule;
    *value = m_state->m_entries[m_entry].value;
    return true;
}

} // namespace rdcrash::async
