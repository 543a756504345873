/*
 * Runs DWARF call frame instructions to build a set of register rules, then applies those rules to
 * a thread state to get the caller's. eval_program changes the current row through set_register,
 * remove_register and the CFA setters, while DW_CFA_remember_state and DW_CFA_restore_state push
 * and pop rows. apply_state then computes the CFA first, because the offset and expression rules
 * build on it. The rows draw their rules from one fixed pool of entries linked by index, so
 * nothing is allocated and running out of entries or rows is reported as RDCRASH_ERR_NO_MEMORY.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfCFAState.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfExpression.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <type_traits>

// RUNS-DURING-CRASH: everything in this file.

namespace rdcrash::async {

template <typename machine_ptr>
dwarf_cfa_state<machine_ptr>::dwarf_cfa_state() {
    reset();
}

template <typename machine_ptr>
void dwarf_cfa_state<machine_ptr>::reset() {
    // Entries are taken from the untouched ones first, so none needs linking here; rows above the first are
    // cleared when pushed.
    m_current = 0;
    // An entry is in one of three places: a row's chain, the free list starting at m_free, or the
    // untouched range from m_unused up. Resetting the two counters makes the whole pool available
    // again.
    m_free = kNone;
    m_unused = 0;
    clear_row(&m_rows[0]);
}

// Forgets the chains without returning their entries to the pool, so it suits a row that is new,
// already drained, or part of a full reset.
template <typename machine_ptr>
void dwarf_cfa_state<machine_ptr>::clear_row(row* target) {
    target->cfa = {};
    target->count = 0;
    // Links are entry indices and 0 is a valid one, so an empty chain is marked with kNone.
    for (std::uint8_t& bucket : target->buckets) {
        bucket = kNone;
    }
}

// Replaces the register's rule in the current row or appends a new one, so a row holds at most one
// rule per register. It returns false only when the pool is exhausted, and the row is then
// unchanged.
template <typename machine_ptr>
bool dwarf_cfa_state<machine_ptr>::set_register(std::uint32_t reg, rdcrash_dwarf_cfa_reg_rule_t rule,
                                                machine_ptr value) {
    row& current = m_rows[m_current];
    // `link` points at the index to follow, first the bucket and then an entry's `next`. After the
    // loop it is the place to attach a new entry, whether or not the chain was empty.
    std::uint8_t* link = &current.buckets[reg % kBuckets];
    while (*link != kNone) {
        entry& existing = m_entries[*link];
        if (existing.reg == reg) {
            existing.rule = rule;
            existing.value = value;
            return true;
        }
        link = &existing.next;
    }
    // Released entries are reused before untouched ones. m_unused is the index of the next
    // untouched entry and stops at kEntries.
    std::uint8_t taken = m_unused;
    if (m_free != kNone) {
        taken = m_free;
        m_free = m_entries[taken].next;
    } else if (m_unused < kEntries) {
        m_unused++;
    } else {
        return false;
    }
    // `next` must be reset, since a reused entry still holds its link in the free list.
    m_entries[taken] = {value, reg, rule, kNone};
    *link = taken;
    current.count++;
    return true;
}

// Looks only in the current row. When there is no rule it returns false and leaves both outputs
// unwritten.
template <typename machine_ptr>
bool dwarf_cfa_state<machine_ptr>::get_register_rule(std::uint32_t reg, rdcrash_dwarf_cfa_reg_rule_t* rule,
                                                     machine_ptr* value) const {
    for (std::uint8_t index = m_rows[m_current].buckets[reg % kBuckets]; index != kNone;
         index = m_entries[index].next) {
        if (m_entries[index].reg == reg) {
            *rule = m_entries[index].rule;
            *value = m_entries[index].value;
            return true;
        }
    }
    return false;
}

template <typename machine_ptr>
void dwarf_cfa_state<machine_ptr>::remove_register(std::uint32_t reg) {
    row& current = m_rows[m_current];
    // Following the address of the link lets the entry be cut out the same way at the head or in
    // the middle of a chain.
    for (std::uint8_t* link = &current.buckets[reg % kBuckets]; *link != kNone; link = &m_entries[*link].next) {
        if (m_entries[*link].reg == reg) {
            const std::uint8_t removed = *link;
            *link = m_entries[removed].next;
            m_entries[removed].next = m_free;
            m_free = removed;
            current.count--;
            return;
        }
    }
}

template <typename machine_ptr>
std::uint8_t dwarf_cfa_state<machine_ptr>::get_register_count() const {
    return m_rows[m_current].count;
}

// Replaces the whole CFA rule, so an earlier expression is dropped as well.
template <typename machine_ptr>
void dwarf_cfa_state<machine_ptr>::set_cfa_register(std::uint32_t reg, machine_ptr offset) {
    m_rows[m_current].cfa = {CFA_TYPE_REGISTER, reg, offset, 0, 0};
}

// A negative offset is kept in two's complement in the unsigned field, and adding it to a register
// value wraps to a subtraction. The separate type tells a reader of the rule to treat the offset
// as signed.
template <typename machine_ptr>
void dwarf_cfa_state<machine_ptr>::set_cfa_register_signed(std::uint32_t reg, machine_ptr offset) {
    m_rows[m_current].cfa = {CFA_TYPE_REGISTER_SIGNED, reg, offset, 0, 0};
}

template <typename machine_ptr>
void dwarf_cfa_state<machine_ptr>::set_cfa_expression(std::uint64_t address, std::uint64_t length) {
    m_rows[m_current].cfa = {CFA_TYPE_EXPRESSION, 0, 0, address, length};
}

template <typename machine_ptr>
dwarf_cfa_rule<machine_ptr> dwarf_cfa_state<machine_ptr>::get_cfa_rule() const {
    return m_rows[m_current].cfa;
}

// Copies the current row's rules into `target`, which must have room for kEntries of them.
// eval_program uses the copy because later instructions may change or release the entries
// themselves.
template <typename machine_ptr>
std::uint8_t dwarf_cfa_state<machine_ptr>::save_rules(saved_rule* target) const {
    dwarf_cfa_state_iterator<machine_ptr> rules(this);
    std::uint8_t count = 0;
    saved_rule saved{};
    while (count < kEntries && rules.next(&saved.reg, &saved.rule, &saved.value)) {
        target[count++] = saved;
    }
    return count;
}

// Saves the current row by copying it into the next one, which becomes current. Later changes
// touch only the copy, so popping brings back both the register rules and the CFA rule.
template <typename machine_ptr>
bool dwarf_cfa_state<machine_ptr>::push_state() {
    if (m_current + 1 >= kRows) {
        return false;
    }
    // Counts the entries available before anything is changed: the untouched ones, then the free
    // list, only as far as needed. A copy that would run out halfway is thus refused with the
    // state intact.
    std::uint8_t free_entries = kEntries - m_unused;
    for (std::uint8_t index = m_free; index != kNone && free_entries < m_rows[m_current].count;
         index = m_entries[index].next) {
        free_entries++;
    }
    if (free_entries < m_rows[m_current].count) {
        return false;
    }
    const std::uint8_t previous = m_current;
    m_current++;
    clear_row(&m_rows[m_current]);
    m_rows[m_current].cfa = m_rows[previous].cfa;
    // Entries are shared by the rows: walk the previous row's chains and add each rule to the new current row.
    for (std::uint8_t bucket = 0; bucket < kBuckets; bucket++) {
        // The result of set_register needs no test, as enough entries were counted above. It takes
        // entries from the pool and never relinks those of the previous row, so this walk stays
        // valid.
        for (std::uint8_t index = m_rows[previous].buckets[bucket]; index != kNone; index = m_entries[index].next) {
            set_register(m_entries[index].reg, m_entries[index].rule, m_entries[index].value);
        }
    }
    return true;
}

// Fails on the bottom row, which is how a DW_CFA_restore_state without a matching
// DW_CFA_remember_state is detected.
template <typename machine_ptr>
bool dwarf_cfa_state<machine_ptr>::pop_state() {
    if (m_current == 0) {
        return false;
    }
    row& current = m_rows[m_current];
    for (std::uint8_t& bucket : current.buckets) {
        // Each entry goes back to the free list. The next index has to be read before `next` is
        // overwritten.
        while (bucket != kNone) {
            const std::uint8_t released = bucket;
            bucket = m_entries[released].next;
            m_entries[released].next = m_free;
            m_free = released;
        }
    }
    clear_row(&current);
    m_current--;
    return true;
}

namespace {

enum : std::uint8_t {
    DW_CFA_nop = 0x00,
    DW_CFA_set_loc = 0x01,
    DW_CFA_advance_loc1 = 0x02,
    DW_CFA_advance_loc2 = 0x03,
    DW_CFA_advance_loc4 = 0x04,
    DW_CFA_offset_extended = 0x05,
    DW_CFA_restore_extended = 0x06,
    DW_CFA_undefined = 0x07,
    DW_CFA_same_value = 0x08,
    DW_CFA_register = 0x09,
    DW_CFA_remember_state = 0x0A,
    DW_CFA_restore_state = 0x0B,
    DW_CFA_def_cfa = 0x0C,
    DW_CFA_def_cfa_register = 0x0D,
    DW_CFA_def_cfa_offset = 0x0E,
    DW_CFA_def_cfa_expression = 0x0F,
    DW_CFA_expression = 0x10,
    DW_CFA_offset_extended_sf = 0x11,
    DW_CFA_def_cfa_sf = 0x12,
    DW_CFA_def_cfa_offset_sf = 0x13,
    DW_CFA_val_offset = 0x14,
    DW_CFA_val_offset_sf = 0x15,
    DW_CFA_val_expression = 0x16,
    // Emitted by GCC for functions that push call arguments; it says nothing about the caller's registers.
    DW_CFA_GNU_args_size = 0x2E,
    // These three occupy the top two bits of the opcode byte and leave the low six for an operand.
    // The values above them are whole bytes.
    DW_CFA_advance_loc = 0x40,
    DW_CFA_offset = 0x80,
    DW_CFA_restore = 0xC0,
};

// Expression blocks are short; those that fit are copied to the stack instead of mapped.
constexpr std::uint64_t kExpressionBuffer = 256;
// Room for the saved-register slots of one frame, read at once.
constexpr std::uint64_t kSavedSlotsBuffer = 512;

// Evaluates the expression stored at a task address. `initial` holds the values placed on the
// expression's stack beforehand: none for a CFA expression, the CFA itself for a register rule.
template <typename machine_ptr>
rdcrash_error_t evalExpressionAt(rdcrash_task_t task, const rdcrash_async_thread_state* state,
                                 const rdcrash_async_byteorder* byteorder, std::uint64_t address,
                                 std::uint64_t length, const machine_ptr* initial, std::uint32_t initial_count,
                                 machine_ptr* result) {
    if (length == 0) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    // Must stay in scope until the evaluation ends, as the memory object may refer to it.
    std::uint8_t buffer[kExpressionBuffer];
    rdcrash_async_mobject block{};
    const rdcrash_error_t mapped = length <= sizeof buffer
                                       ? rdcrash_async_mobject_init_in_buffer(&block, task, address, length, buffer, true)
                                       : rdcrash_async_mobject_init(&block, task, address, length, true);
    if (mapped != RDCRASH_ERR_NONE) {
        return mapped;
    }
    const rdcrash_error_t error = rdcrash_async_dwarf_expression_eval<machine_ptr>(
        &block, task, state, byteorder, address, 0, length, initial, initial_count, result);
    // Released whether or not the evaluation succeeded.
    rdcrash_async_mobject_free(&block);
    return error;
}

template <typename machine_ptr>
rdcrash_error_t readWord(rdcrash_task_t task, const rdcrash_async_byteorder* byteorder, machine_ptr address,
                         machine_ptr* result) {
    // The branch is chosen at compile time because `result` has to point to exactly the width that
    // is read.
    if constexpr (sizeof(machine_ptr) == 8) {
        return rdcrash_async_task_read_uint64(task, byteorder, address, 0, result);
    } else {
        return rdcrash_async_task_read_uint32(task, byteorder, address, 0, result);
    }
}

} // namespace

// Runs instructions until the stream ends or the row's location passes `pc`; a `pc` of 0 runs the
// program to its end. It starts from the rules already in the state, so a CIE's initial
// instructions are to be run before those of its FDE, on the same object. An error leaves the
// rules set so far in place.
template <typename machine_ptr>
rdcrash_error_t dwarf_cfa_state<machine_ptr>::eval_program(const rdcrash_async_mobject* mobj, machine_ptr pc,
                                                           machine_ptr initial_location,
                                                           const rdcrash_async_dwarf_cie_info* cie,
                                                           const gnu_ehptr_reader<machine_ptr>* reader,
                                                           const rdcrash_async_byteorder* byteorder,
                                                           std::uint64_t base_address, std::int64_t offset,
                                                           std::uint64_t length) {
    using signed_ptr = std::make_signed_t<machine_ptr>;
    // The rules as the program found them, for DW_CFA_restore: a plain list, as a program restores seldom.
    saved_rule initial[kEntries];
    const std::uint8_t initial_count = save_rules(initial);
    // The operand of DW_CFA_set_loc uses the CIE's pointer encoding when there is one and a reader
    // was given, and is a plain absolute pointer otherwise.
    const std::uint8_t location_encoding =
        cie->has_augmentation && cie->has_pointer_encoding && reader != nullptr ? cie->pointer_encoding
                                                                                : std::uint8_t{DW_EH_PE_absptr};
    const gnu_ehptr_reader<machine_ptr> absolute(byteorder);
    const gnu_ehptr_reader<machine_ptr>* location_reader = reader != nullptr ? reader : &absolute;

    dwarf_opstream stream;
    rdcrash_error_t error = stream.init(mobj, byteorder, base_address, offset, length);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    const machine_ptr code_factor = static_cast<machine_ptr>(cie->code_alignment_factor);
    // Kept signed because the factor is usually negative: with -8, an operand of 2 means 16 bytes
    // below the CFA.
    const auto data_factor = static_cast<signed_ptr>(cie->data_alignment_factor);

    machine_ptr location = initial_location;
    // The rules in force at `pc` are those set before the location goes beyond it. From 0x100 with
    // pc 0x110, an advance by 0x10 goes on, and a further advance by 4 reaches 0x114 and stops
    // before the next row's rules are read.
    while (!stream.at_end() && !(pc != 0 && pc < location)) {
        std::uint8_t opcode = 0;
        // The loop has just checked that the stream is not at its end, so one byte is there to
        // read.
        stream.read_intU(&opcode);
        std::uint64_t operand = 0;
        // Splits off an operand packed into the opcode: 0x86 becomes DW_CFA_offset with operand 6,
        // and 0x41 becomes DW_CFA_advance_loc with operand 1.
        if ((opcode & 0xC0) != 0) {
            operand = opcode & 0x3F;
            opcode &= 0xC0;
        }

        // For DW_CFA_offset and DW_CFA_restore the packed operand is the register. The other
        // opcodes that name a register overwrite this through read_reg.
        std::uint64_t reg = operand;
        std::uint64_t unsigned_value = 0;
        std::int64_t signed_value = 0;
        auto read_reg = [&]() -> rdcrash_error_t {
            if (!stream.read_uleb128(&reg)) {
                return RDCRASH_ERR_INVALID_ARGUMENT;
            }
            // Refused here because the later cast to 32 bits would turn a larger number into a
            // different register.
            return reg > UINT32_MAX ? RDCRASH_ERR_NOT_SUPPORTED : RDCRASH_ERR_NONE;
        };
        auto read_unsigned = [&]() {
            return stream.read_uleb128(&unsigned_value) ? RDCRASH_ERR_NONE : RDCRASH_ERR_INVALID_ARGUMENT;
        };
        auto read_signed = [&]() {
            return stream.read_sleb128(&signed_value) ? RDCRASH_ERR_NONE : RDCRASH_ERR_INVALID_ARGUMENT;
        };
        auto set = [&](rdcrash_dwarf_cfa_reg_rule_t rule, machine_ptr value) {
            return set_register(static_cast<std::uint32_t>(reg), rule, value) ? RDCRASH_ERR_NONE
                                                                              : RDCRASH_ERR_NO_MEMORY;
        };
        // Deltas are in units of the code alignment factor: with a factor of 4, a delta of 3 moves
        // the location by 12.
        auto advance = [&](std::uint64_t delta) { location = static_cast<machine_ptr>(location + delta * code_factor); };
        // Returns to the rule the register had when this program started, not to its previous
        // rule. A register that had none then loses its rule.
        auto restore = [&]() {
            for (std::uint8_t index = 0; index < initial_count; index++) {
                if (initial[index].reg == reg) {
                    return set(initial[index].rule, initial[index].value);
                }
            }
            remove_register(static_cast<std::uint32_t>(reg));
            return RDCRASH_ERR_NONE;
        };
        // Guards the instructions that change just the register or just the offset, which have no
        // meaning for an undefined CFA or one given by an expression.
        auto cfa_is_register = [&]() {
            const rdcrash_dwarf_cfa_type_t type = m_rows[m_current].cfa.type;
            return type == CFA_TYPE_REGISTER || type == CFA_TYPE_REGISTER_SIGNED;
        };
        // The expression block (its length first) is recorded by its task address and skipped.
        auto take_block = [&](std::uint64_t* block_address, std::uint64_t* block_length) -> rdcrash_error_t {
            *block_address = stream.task_address();
            if (!stream.read_uleb128(block_length) || *block_length > static_cast<std::uint64_t>(INT64_MAX)
                || !stream.skip(static_cast<std::int64_t>(*block_length))) {
                return RDCRASH_ERR_INVALID_ARGUMENT;
            }
            return RDCRASH_ERR_NONE;
        };

        switch (opcode) {
        case DW_CFA_advance_loc:
            advance(operand);
            break;
        case DW_CFA_offset:
            if ((error = read_unsigned()) == RDCRASH_ERR_NONE) {
                // The product is stored as an unsigned value: operand 2 with factor -8 gives -16,
                // and adding it to the CFA later wraps to CFA - 16.
                error = set(CFA_RULE_OFFSET, static_cast<machine_ptr>(static_cast<signed_ptr>(unsigned_value) * data_factor));
            }
            break;
        case DW_CFA_restore:
            error = restore();
            break;
        case DW_CFA_nop:
            break;
        case DW_CFA_set_loc: {
            // A location with a segment selector has no place in the single `location` value.
            if (cie->segment_size != 0) {
                error = RDCRASH_ERR_NOT_SUPPORTED;
                break;
            }
            machine_ptr new_location = 0;
            std::uint64_t size = 0;
            // The pointer reader works from an address and does not move the stream, so the bytes
            // it used are skipped by hand. The address also serves as the base for pc-relative
            // encodings.
            const std::uint64_t at = stream.task_address();
            if (location_reader->read(mobj, at, 0, location_encoding, &new_location, &size) != RDCRASH_ERR_NONE
                || !stream.skip(static_cast<std::int64_t>(size))) {
                error = RDCRASH_ERR_INVALID_ARGUMENT;
                break;
            }
            location = new_location;
            break;
        }
        case DW_CFA_advance_loc1: {
            std::uint8_t delta = 0;
            // The comma expression moves the location only if the delta was read, then yields
            // RDCRASH_ERR_NONE.
            error = stream.read_intU(&delta) ? (advance(delta), RDCRASH_ERR_NONE) : RDCRASH_ERR_INVALID_ARGUMENT;
            break;
        }
        case DW_CFA_advance_loc2: {
            std::uint16_t delta = 0;
            error = stream.read_intU(&delta) ? (advance(delta), RDCRASH_ERR_NONE) : RDCRASH_ERR_INVALID_ARGUMENT;
            break;
        }
        case DW_CFA_advance_loc4: {
            std::uint32_t delta = 0;
            error = stream.read_intU(&delta) ? (advance(delta), RDCRASH_ERR_NONE) : RDCRASH_ERR_INVALID_ARGUMENT;
            break;
        }
        case DW_CFA_offset_extended:
            if ((error = read_reg()) == RDCRASH_ERR_NONE && (error = read_unsigned()) == RDCRASH_ERR_NONE) {
                error = set(CFA_RULE_OFFSET, static_cast<machine_ptr>(static_cast<signed_ptr>(unsigned_value) * data_factor));
            }
            break;
        case DW_CFA_restore_extended:
            if ((error = read_reg()) == RDCRASH_ERR_NONE) {
                error = restore();
            }
            break;
        case DW_CFA_undefined:
            if ((error = read_reg()) == RDCRASH_ERR_NONE) {
                // An undefined register is represented by the absence of a rule; apply_state gives
                // the return address column a special reading in that case.
                remove_register(static_cast<std::uint32_t>(reg));
            }
            break;
        case DW_CFA_same_value:
            if ((error = read_reg()) == RDCRASH_ERR_NONE) {
                // Needs a rule of its own, as apply_state then takes the value from the current
                // state even if the register is volatile.
                error = set(CFA_RULE_SAME_VALUE, 0);
            }
            break;
        case DW_CFA_register: {
            std::uint64_t target = 0;
            if ((error = read_reg()) != RDCRASH_ERR_NONE) {
                break;
            }
            if (!stream.read_uleb128(&target)) {
                error = RDCRASH_ERR_INVALID_ARGUMENT;
            } else if (target > UINT32_MAX) {
                error = RDCRASH_ERR_NOT_SUPPORTED;
            } else {
                // The value of this rule is a DWARF register number, which apply_state maps to a
                // thread-state index.
                error = set(CFA_RULE_REGISTER, static_cast<machine_ptr>(target));
            }
            break;
        }
        case DW_CFA_remember_state:
            // Fails when the rows are used up or the pool cannot hold a copy of the current rules.
            error = push_state() ? RDCRASH_ERR_NONE : RDCRASH_ERR_NO_MEMORY;
            break;
        case DW_CFA_restore_state:
            error = pop_state() ? RDCRASH_ERR_NONE : RDCRASH_ERR_INVALID_ARGUMENT;
            break;
        case DW_CFA_def_cfa:
            if ((error = read_reg()) == RDCRASH_ERR_NONE && (error = read_unsigned()) == RDCRASH_ERR_NONE) {
                set_cfa_register(static_cast<std::uint32_t>(reg), static_cast<machine_ptr>(unsigned_value));
            }
            break;
        case DW_CFA_def_cfa_register:
            if ((error = read_reg()) != RDCRASH_ERR_NONE) {
                break;
            }
            if (!cfa_is_register()) {
                error = RDCRASH_ERR_INVALID_ARGUMENT;
            } else {
                // Changes the register in place, so the offset and its signedness are kept.
                m_rows[m_current].cfa.reg = static_cast<std::uint32_t>(reg);
            }
            break;
        case DW_CFA_def_cfa_offset:
            if ((error = read_unsigned()) != RDCRASH_ERR_NONE) {
                break;
            }
            if (!cfa_is_register()) {
                error = RDCRASH_ERR_INVALID_ARGUMENT;
            } else {
                // Keeps the register and makes the offset unsigned and unfactored, even if it was
                // signed before.
                set_cfa_register(m_rows[m_current].cfa.reg, static_cast<machine_ptr>(unsigned_value));
            }
            break;
        case DW_CFA_def_cfa_expression: {
            std::uint64_t block_address = 0;
            std::uint64_t block_length = 0;
            if ((error = take_block(&block_address, &block_length)) == RDCRASH_ERR_NONE) {
                // The length field is behind us: the expression starts after it.
                set_cfa_expression(stream.task_address() - block_length, block_length);
            }
            break;
        }
        case DW_CFA_expression:
        case DW_CFA_val_expression: {
            std::uint64_t block_address = 0;
            std::uint64_t block_length = 0;
            if ((error = read_reg()) == RDCRASH_ERR_NONE
                && (error = take_block(&block_address, &block_length)) == RDCRASH_ERR_NONE) {
                // The recorded address is that of the block's length field, unlike for the CFA
                // expression. A rule has room for a single value, so apply_state reads the length
                // again from there.
                error = set(opcode == DW_CFA_expression ? CFA_RULE_EXPRESSION : CFA_RULE_VAL_EXPRESSION,
                            static_cast<machine_ptr>(block_address));
            }
            break;
        }
        case DW_CFA_offset_extended_sf:
            if ((error = read_reg()) == RDCRASH_ERR_NONE && (error = read_signed()) == RDCRASH_ERR_NONE) {
                error = set(CFA_RULE_OFFSET, static_cast<machine_ptr>(signed_value * data_factor));
            }
            break;
        case DW_CFA_def_cfa_sf:
            if ((error = read_reg()) == RDCRASH_ERR_NONE && (error = read_signed()) == RDCRASH_ERR_NONE) {
                // The _sf forms scale their offset by the data alignment factor, which
                // DW_CFA_def_cfa does not: -2 with factor -8 is an offset of 16.
                set_cfa_register_signed(static_cast<std::uint32_t>(reg),
                                        static_cast<machine_ptr>(signed_value * data_factor));
            }
            break;
        case DW_CFA_def_cfa_offset_sf:
            if ((error = read_signed()) != RDCRASH_ERR_NONE) {
                break;
            }
            if (!cfa_is_register()) {
                error = RDCRASH_ERR_INVALID_ARGUMENT;
            } else {
                set_cfa_register_signed(m_rows[m_current].cfa.reg,
                                        static_cast<machine_ptr>(signed_value * data_factor));
            }
            break;
        case DW_CFA_val_offset:
            if ((error = read_reg()) == RDCRASH_ERR_NONE && (error = read_unsigned()) == RDCRASH_ERR_NONE) {
                // The same arithmetic as for DW_CFA_offset, but the result CFA + value is the
                // register's value itself and not the address where it was saved.
                error = set(CFA_RULE_VAL_OFFSET,
                            static_cast<machine_ptr>(static_cast<signed_ptr>(unsigned_value) * data_factor));
            }
            break;
        case DW_CFA_val_offset_sf:
            if ((error = read_reg()) == RDCRASH_ERR_NONE && (error = read_signed()) == RDCRASH_ERR_NONE) {
                error = set(CFA_RULE_VAL_OFFSET, static_cast<machine_ptr>(signed_value * data_factor));
            }
            break;
        case DW_CFA_GNU_args_size:
            // The operand is dropped but must be consumed, or its bytes would be taken for the
            // next opcode.
            error = read_unsigned();
            break;
        // The operand length of an unknown opcode is unknown too, so the program cannot be resumed
        // after it.
        default:
            error = RDCRASH_ERR_NOT_SUPPORTED;
            break;
        }
        if (error != RDCRASH_ERR_NONE) {
            return error;
        }
    }
    return RDCRASH_ERR_NONE;
}

// Builds the caller's state from the current row: first the CFA, which becomes the caller's sp,
// then each register rule, and last the pc if no rule supplied it. `stack` may be null, in which
// case the saved slots are read into a local buffer. On an error `caller` may be partly filled.
template <typename machine_ptr>
rdcrash_error_t dwarf_cfa_state<machine_ptr>::apply_state(rdcrash_task_t task,
                                                          const rdcrash_async_dwarf_cie_info* cie,
                                                          const rdcrash_async_thread_state* current,
                                                          const rdcrash_async_byteorder* byteorder,
                                                          rdcrash_async_thread_state* caller,
                                                          rdcrash_async_stack_window* stack) const {
    // Registers without a rule keep what these two calls leave in them. Whether a pc is present
    // afterwards decides the last step, so an old pc must not survive here.
    rdcrash_async_thread_state_copy(caller, current);
    rdcrash_async_thread_state_clear_volatile_regs(caller);

    // The canonical frame address.
    const dwarf_cfa_rule<machine_ptr> cfa_rule = get_cfa_rule();
    machine_ptr cfa = 0;
    rdcrash_error_t error = RDCRASH_ERR_NONE;
    switch (cfa_rule.type) {
    case CFA_TYPE_UNDEFINED:
        return RDCRASH_ERR_INVALID_ARGUMENT;
    case CFA_TYPE_REGISTER:
    case CFA_TYPE_REGISTER_SIGNED: {
        std::uint32_t index = 0;
        // Rules use DWARF register numbers, whereas the thread state has its own indices.
        if (!rdcrash_async_thread_state_map_dwarf_to_reg(current, cfa_rule.reg, &index)) {
            return RDCRASH_ERR_NOT_SUPPORTED;
        }
        if (!rdcrash_async_thread_state_has_reg(current, index)) {
            return RDCRASH_ERR_NOT_FOUND;
        }
        // One sum serves both register types, since a negative offset wraps. The cast cuts the sum
        // to the target's pointer width.
        cfa = static_cast<machine_ptr>(rdcrash_async_thread_state_get_reg(current, index) + cfa_rule.offset);
        break;
    }
    case CFA_TYPE_EXPRESSION:
        error = evalExpressionAt<machine_ptr>(task, current, byteorder, cfa_rule.expression_address,
                                              cfa_rule.expression_length, nullptr, 0, &cfa);
        if (error != RDCRASH_ERR_NONE) {
            return error;
        }
        break;
    }
    // Set before the rules run, so an explicit rule for the stack pointer takes precedence.
    rdcrash_async_thread_state_set_reg(caller, RDCRASH_REG_SP, cfa);

    // A failed mapping is not an error yet: a rule for the return column can still supply the pc.
    std::uint32_t return_index = 0;
    const bool return_mapped =
        rdcrash_async_thread_state_map_dwarf_to_reg(current, cie->return_address_register, &return_index);

    std::uint32_t reg = 0;
    rdcrash_dwarf_cfa_reg_rule_t rule = CFA_RULE_OFFSET;
    machine_ptr value = 0;
    // Registers saved at CFA offsets lie side by side below the CFA: one read of their slots serves them all.
    std::uint8_t slots_buffer[kSavedSlotsBuffer];
    rdcrash_async_mobject own_slots{};
    const rdcrash_async_mobject* slots = nullptr;
    {
        // Starting with the largest and smallest values leaves lowest above highest when no offset
        // rule exists, and the read below is then skipped.
        machine_ptr lowest = static_cast<machine_ptr>(~machine_ptr{0});
        machine_ptr highest = 0;
        dwarf_cfa_state_iterator<machine_ptr> offsets(this);
        while (offsets.next(&reg, &rule, &value)) {
            if (rule == CFA_RULE_OFFSET) {
                const auto slot = static_cast<machine_ptr>(cfa + value);
                lowest = slot < lowest ? slot : lowest;
                highest = slot > highest ? slot : highest;
            }
        }
        // With a CFA of 0x1000 and 64-bit rules at -16 and -32, lowest is 0xFE0 and highest 0xFF0,
        // so 24 bytes are read. The bound keeps the length, including the last slot, under the
        // buffer size and also rejects widely scattered slots.
        if (lowest <= highest && highest - lowest < sizeof slots_buffer - sizeof(machine_ptr)) {
            const std::uint64_t length = highest - lowest + sizeof(machine_ptr);
            // If neither way yields the block, `slots` stays null and each slot is read on its
            // own, so one unreadable stretch does not fail the registers outside it in advance.
            if (stack != nullptr) {
                slots = rdcrash_async_stack_window_read(stack, task, lowest, length);
            } else if (rdcrash_async_mobject_init_in_buffer(&own_slots, task, lowest, length, slots_buffer, true)
                       == RDCRASH_ERR_NONE) {
                slots = &own_slots;
            }
        }
    }
    auto read_slot = [&](machine_ptr address, machine_ptr* result) {
        if (slots == nullptr) {
            return readWord(task, byteorder, address, result);
        }
        if constexpr (sizeof(machine_ptr) == 8) {
            return rdcrash_async_mobject_read_uint64(slots, byteorder, address, 0, result);
        } else {
            return rdcrash_async_mobject_read_uint32(slots, byteorder, address, 0, result);
        }
    };

    dwarf_cfa_state_iterator<machine_ptr> rules(this);
    // Rules take their inputs from `current`, the CFA and memory, not from `caller`, so a register
    // already restored does not affect a later rule.
    while (rules.next(&reg, &rule, &value)) {
        std::uint32_t index = 0;
        const bool is_return = reg == cie->return_address_register;
        const bool mapped = rdcrash_async_thread_state_map_dwarf_to_reg(current, reg, &index);
        // The return address column may lack a thread-state index, since its value goes to the pc.
        // For another register there would be nowhere to store the result.
        if (!mapped && !is_return) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }

        machine_ptr result = 0;
        switch (rule) {
        case CFA_RULE_OFFSET:
            error = read_slot(static_cast<machine_ptr>(cfa + value), &result);
            break;
        case CFA_RULE_VAL_OFFSET:
            result = static_cast<machine_ptr>(cfa + value);
            break;
        case CFA_RULE_REGISTER: {
            std::uint32_t source = 0;
            // The source is read from `current`, so it must have a value in the frame being
            // unwound.
            if (!rdcrash_async_thread_state_map_dwarf_to_reg(current, value, &source)) {
                error = RDCRASH_ERR_INVALID_ARGUMENT;
            } else if (!rdcrash_async_thread_state_has_reg(current, source)) {
                error = RDCRASH_ERR_NOT_FOUND;
            } else {
                result = static_cast<machine_ptr>(rdcrash_async_thread_state_get_reg(current, source));
            }
            break;
        }
        case CFA_RULE_EXPRESSION:
        case CFA_RULE_VAL_EXPRESSION: {
            std::uint64_t block_length = 0;
            std::uint64_t size = 0;
            // The rule's value is the address of the length field, and the expression begins
            // `size` bytes after it.
            error = rdcrash_async_dwarf_read_task_uleb128(task, value, 0, &block_length, &size);
            if (error == RDCRASH_ERR_NONE) {
                // The CFA is passed as the one initial stack value.
                error = evalExpressionAt<machine_ptr>(task, current, byteorder, value + size, block_length, &cfa, 1,
                                                      &result);
            }
            // For CFA_RULE_EXPRESSION the result is the address where the register was saved, so
            // one more read is needed. For CFA_RULE_VAL_EXPRESSION it is already the value.
            if (error == RDCRASH_ERR_NONE && rule == CFA_RULE_EXPRESSION) {
                error = readWord(task, byteorder, result, &result);
            }
            break;
        }
        case CFA_RULE_SAME_VALUE:
            // Taken from `current`, as the copy in `caller` may have been cleared as volatile.
            if (!mapped || !rdcrash_async_thread_state_has_reg(current, index)) {
                error = RDCRASH_ERR_NOT_FOUND;
            } else {
                result = static_cast<machine_ptr>(rdcrash_async_thread_state_get_reg(current, index));
            }
            break;
        }
        if (error != RDCRASH_ERR_NONE) {
            return error;
        }
        if (mapped) {
            rdcrash_async_thread_state_set_reg(caller, index, result);
        }
        // The return column can set two registers: its own index, if it has one, and the pc.
        if (is_return) {
            rdcrash_async_thread_state_set_reg(caller, RDCRASH_REG_PC, result);
        }
    }

    if (!rdcrash_async_thread_state_has_reg(caller, RDCRASH_REG_PC)) {
        // A leaf whose return address is still in its register (lr). Where that register is the program counter's
        // own column, an undefined rule means the stack ends here: the caller keeps no "pc".
        if (return_mapped && return_index == RDCRASH_REG_PC) {
            return RDCRASH_ERR_NONE;
        }
        // Without a rule, a mapping and a value in the current state, there is no return address
        // to be had.
        if (!return_mapped || !rdcrash_async_thread_state_has_reg(current, return_index)) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        rdcrash_async_thread_state_set_reg(caller, RDCRASH_REG_PC,
                                           rdcrash_async_thread_state_get_reg(current, return_index));
    }
    return RDCRASH_ERR_NONE;
}

// The member functions are defined in this source file, so other files can link against just the
// widths instantiated here.
template class dwarf_cfa_state<std::uint32_t>;
template class dwarf_cfa_state<std::uint64_t>;
template class dwarf_cfa_state_iterator<std::uint32_t>;
template class dwarf_cfa_state_iterator<std::uint64_t>;

} // namespace rdcrash::async
