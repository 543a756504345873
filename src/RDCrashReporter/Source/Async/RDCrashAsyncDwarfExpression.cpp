/*
 * Decodes numbers from a bounded block of bytes and evaluates the DWARF expression such a block
 * holds. A stream's init maps the whole block once and fixes its limits; the reads and skips after
 * it only test and move one cursor inside them. The evaluator puts the caller's initial values on
 * a fixed-size stack, opens a stream over the expression, then takes one opcode per loop pass and
 * lets it work on the stack, the thread's registers or task memory. The first error ends the run;
 * otherwise the value left on top is the result.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfExpression.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfPrimitives.h"

#include <type_traits>

// RUNS-DURING-CRASH: everything in this file.

namespace rdcrash::async {

// Works out and checks the block's limits before touching the fields, so a failed init leaves the
// stream as it was. A newly made stream then has all its limits at 0 and reports at_end.
rdcrash_error_t dwarf_opstream::init(const rdcrash_async_mobject* mobj, const rdcrash_async_byteorder* byteorder,
                                     std::uint64_t base_address, std::int64_t offset, std::uint64_t length) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // A length with its top bit set would turn negative as a signed offset and put the end before
    // the start, so it is refused before the range is computed.
    if (static_cast<std::int64_t>(length) < 0 || !rdcrash_async_address_apply_offset(base_address, offset, &start)
        || !rdcrash_async_address_apply_offset(start, static_cast<std::int64_t>(length), &end)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    // An empty block needs no byte of the object; its position is simply at its end.
    void* local = rdcrash_async_mobject_remap_address(mobj, start, 0, length == 0 ? 1 : length);
    // A null mapping is accepted for an empty block. The local start, end and position are then
    // all 0, so each read finds no bytes and fails without a load.
    if (local == nullptr && length != 0) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    m_byteorder = byteorder;
    // Two sets of limits are kept: addresses in the task, from which task_address() is derived,
    // and addresses of the local mapping, from which the bytes are loaded.
    m_task_start = start;
    m_task_end = end;
    m_start = reinterpret_cast<std::uintptr_t>(local);
    m_end = m_start + length;
    m_position = m_start;
    return RDCRASH_ERR_NONE;
}

// Copies the bytes out, steps past them and then puts them in host order. When fewer bytes remain
// than the value needs, both the cursor and the result stay unchanged.
template <typename Value>
bool dwarf_opstream::read_intU(Value* result) {
    // The subtraction is unsigned: a position beyond the end would wrap to a huge remainder and
    // pass the first test, which is why the second one is there.
    if (m_end - m_position < sizeof(Value) || m_position > m_end) {
        return false;
    }
    // Operands follow one-byte opcodes and can start at any address, so the value is copied into a
    // local instead of being loaded through a pointer that may be misaligned.
    Value value;
    // Fixed size: one load, no call.
    __builtin_memcpy(&value, reinterpret_cast<const void*>(m_position), sizeof value);
    m_position += sizeof value;
    // A single byte has no order, so the one-byte case matches no branch and does not use
    // m_byteorder.
    if constexpr (sizeof(Value) == 2) {
        value = m_byteorder->swap16(value);
    } else if constexpr (sizeof(Value) == 4) {
        value = m_byteorder->swap32(value);
    } else if constexpr (sizeof(Value) == 8) {
        value = m_byteorder->swap64(value);
    }
    *result = value;
    return true;
}

// The template's body is in this source file, so other sources can link only to the widths
// instantiated here. Signed operands are read through the unsigned type of the same width.
template bool dwarf_opstream::read_intU<std::uint8_t>(std::uint8_t*);
template bool dwarf_opstream::read_intU<std::uint16_t>(std::uint16_t*);
template bool dwarf_opstream::read_intU<std::uint32_t>(std::uint32_t*);
template bool dwarf_opstream::read_intU<std::uint64_t>(std::uint64_t*);

// The block was bounds-checked whole at init: numbers are decoded in place.
bool dwarf_opstream::read_uleb128(std::uint64_t* result) {
    std::uint64_t size = 0;
    // The position is tested first because the remaining byte count passed to the decoder is an
    // unsigned difference and must not wrap.
    if (m_position >= m_end
        || rdcrash_async_dwarf_decode_leb128(reinterpret_cast<const std::uint8_t*>(m_position), m_end - m_position,
                                             false, result, &size)
               != RDCRASH_ERR_NONE) {
        return false;
    }
    // The cursor moves only after a successful decode, so a failed one leaves it on the number's
    // first byte.
    m_position += size;
    return true;
}

// The shared decoder delivers both kinds of number in an unsigned word. With its signed flag set,
// -2 comes back as 0xFFFFFFFFFFFFFFFE, and the cast restores the sign.
bool dwarf_opstream::read_sleb128(std::int64_t* result) {
    std::uint64_t size = 0;
    std::uint64_t value = 0;
    if (m_position >= m_end
        || rdcrash_async_dwarf_decode_leb128(reinterpret_cast<const std::uint8_t*>(m_position), m_end - m_position,
                                             true, &value, &size)
               != RDCRASH_ERR_NONE) {
        return false;
    }
    *result = static_cast<std::int64_t>(value);
    m_position += size;
    return true;
}

// Computes the target as an offset from the block's start, so one signed value covers moves both
// ways. In a 10-byte block at position 3, -3 reaches 0 and +7 reaches 10, the end; -4 and +8 are
// refused and leave the cursor where it is.
bool dwarf_opstream::skip(std::int64_t distance) {
    const std::int64_t target = static_cast<std::int64_t>(position()) + distance;
    if (target < 0 || static_cast<std::uint64_t>(target) > length()) {
        return false;
    }
    m_position = m_start + static_cast<std::uint64_t>(target);
    return true;
}

namespace {

// Entries, not bytes. The fixed size spares the evaluator any allocation; with 64-bit words the
// values take 800 bytes of native stack.
constexpr std::uint32_t kStackCapacity = 100;

// An array that grows upward: m_depth counts the live entries and the top is m_values[m_depth -
// 1]. Running over or under is reported as false, and the caller picks the error code, which
// differs between groups of opcodes.
template <typename machine_ptr>
class ExpressionStack {
public:
    bool push(machine_ptr value) {
        if (m_depth == kStackCapacity) {
            return false;
        }
        m_values[m_depth++] = value;
        return true;
    }
    bool pop(machine_ptr* value) {
        if (m_depth == 0) {
            return false;
        }
        *value = m_values[--m_depth];
        return true;
    }
    // The entry `index` below the top (0 is the top).
    bool peek(std::uint32_t index, machine_ptr* value) const {
        // Also keeps the unsigned index computed below from wrapping when the stack is empty or
        // too shallow.
        if (index >= m_depth) {
            return false;
        }
        *value = m_values[m_depth - 1 - index];
        return true;
    }
    // Has no bounds test, unlike peek: the index must be less than depth(). The swap and rot cases
    // check the depth before they use it.
    machine_ptr& at(std::uint32_t index) { return m_values[m_depth - 1 - index]; }
    std::uint32_t depth() const { return m_depth; }
    bool full() const { return m_depth == kStackCapacity; }

private:
    // Left uninitialised; only the entries below m_depth hold values.
    machine_ptr m_values[kStackCapacity];
    std::uint32_t m_depth = 0;
};

// The literal and base-register families are given by their first and last members only, as the
// evaluator matches them as ranges.
enum : std::uint8_t {
    DW_OP_deref = 0x06,
    DW_OP_const1u = 0x08,
    DW_OP_const1s = 0x09,
    DW_OP_const2u = 0x0A,
    DW_OP_const2s = 0x0B,
    DW_OP_const4u = 0x0C,
    DW_OP_const4s = 0x0D,
    DW_OP_const8u = 0x0E,
    DW_OP_const8s = 0x0F,
    DW_OP_constu = 0x10,
    DW_OP_consts = 0x11,
    DW_OP_dup = 0x12,
    DW_OP_drop = 0x13,
    DW_OP_over = 0x14,
    DW_OP_pick = 0x15,
    DW_OP_swap = 0x16,
    DW_OP_rot = 0x17,
    DW_OP_xderef = 0x18,
    DW_OP_abs = 0x19,
    DW_OP_and = 0x1A,
    DW_OP_div = 0x1B,
    DW_OP_minus = 0x1C,
    DW_OP_mod = 0x1D,
    DW_OP_mul = 0x1E,
    DW_OP_neg = 0x1F,
    DW_OP_not = 0x20,
    DW_OP_or = 0x21,
    DW_OP_plus = 0x22,
    DW_OP_plus_uconst = 0x23,
    DW_OP_shl = 0x24,
    DW_OP_shr = 0x25,
    DW_OP_shra = 0x26,
    DW_OP_xor = 0x27,
    DW_OP_bra = 0x28,
    DW_OP_eq = 0x29,
    DW_OP_ge = 0x2A,
    DW_OP_gt = 0x2B,
    DW_OP_le = 0x2C,
    DW_OP_lt = 0x2D,
    DW_OP_ne = 0x2E,
    DW_OP_skip = 0x2F,
    DW_OP_lit0 = 0x30,
    DW_OP_lit31 = 0x4F,
    DW_OP_breg0 = 0x70,
    DW_OP_breg31 = 0x8F,
    DW_OP_bregx = 0x92,
    DW_OP_deref_size = 0x94,
    DW_OP_xderef_size = 0x95,
    DW_OP_nop = 0x96,
};

template <typename machine_ptr>
rdcrash_error_t readTaskValue(rdcrash_task_t task, machine_ptr address, std::uint8_t size, machine_ptr* result) {
    // Starts at zero because a short read fills only some of its bytes. On a little-endian host
    // those are the low ones, so the two bytes 34 12 give 0x1234. An eight-byte read for a 32-bit
    // word keeps the low half.
    std::uint64_t value = 0;
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    // Host order: the task is the own process.
    const rdcrash_error_t error = rdcrash_async_task_memcpy(task, address, 0, &value, size);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    *result = static_cast<machine_ptr>(value);
    return RDCRASH_ERR_NONE;
}

// Translates the DWARF register number to the thread state's own index, then adds the offset in
// unsigned arithmetic, so a negative addend works by wrapping: 0x1000 with -16 gives 0xFF0. A
// number without a mapping is reported as not supported, a register whose value the state lacks as
// not found.
template <typename machine_ptr>
rdcrash_error_t registerValue(const rdcrash_async_thread_state* state, std::uint64_t dwarf, std::int64_t addend,
                              machine_ptr* result) {
    std::uint32_t index = 0;
    if (!rdcrash_async_thread_state_map_dwarf_to_reg(state, dwarf, &index)) {
        return RDCRASH_ERR_NOT_SUPPORTED;
    }
    if (!rdcrash_async_thread_state_has_reg(state, index)) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    *result = static_cast<machine_ptr>(rdcrash_async_thread_state_get_reg(state, index) + static_cast<std::uint64_t>(addend));
    return RDCRASH_ERR_NONE;
}

} // namespace

// Error codes follow the kind of failure: bad operands, an exhausted budget and underflow in dup,
// drop, over, pick, swap and rot are invalid arguments, while underflow in arithmetic or a push
// onto a full stack by most opcodes is an internal error. The result is written only on success.
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_expression_eval(const rdcrash_async_mobject* mobj, rdcrash_task_t task,
                                                    const rdcrash_async_thread_state* state,
                                                    const rdcrash_async_byteorder* byteorder,
                                                    std::uint64_t base_address, std::int64_t offset,
                                                    std::uint64_t length, const machine_ptr* initial,
                                                    std::uint32_t initial_count, machine_ptr* result) {
    using signed_ptr = std::make_signed_t<machine_ptr>;
    constexpr unsigned kBits = sizeof(machine_ptr) * 8;
    ExpressionStack<machine_ptr> stack;
    // Checked once here, so the pushes in the loop below cannot fail and their return value can be
    // ignored. Exactly 100 values are accepted and leave the stack full.
    if (initial_count > kStackCapacity) {
        return RDCRASH_ERR_INTERNAL;
    }
    for (std::uint32_t index = 0; index < initial_count; index++) {
        stack.push(initial[index]);
    }
    dwarf_opstream stream;
    rdcrash_error_t error = stream.init(mobj, byteorder, base_address, offset, length);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }

    // Backward jumps can form loops that the self-jump test does not recognise; this count is what
    // ends them.
    std::uint32_t budget = DWARF_EXPRESSION_OPERATION_BUDGET;
    while (!stream.at_end()) {
        // Compared before it is decremented, so 10000 operations run and the next one fails.
        if (budget-- == 0) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        // Kept so that a jump can tell when its target is its own opcode.
        const std::uint64_t opcode_position = stream.position();
        std::uint8_t opcode = 0;
        // Cannot fail: the loop condition has just shown that at least one byte remains.
        stream.read_intU(&opcode);
        // Scratch operands shared by reference with the helpers below and cleared for each opcode.
        machine_ptr first = 0;
        machine_ptr second = 0;

        // Pops the two topmost values (top into `first`, second into `second`).
        auto pop_two = [&]() { return stack.pop(&first) && stack.pop(&second); };
        auto push = [&](machine_ptr value) { return stack.push(value) ? RDCRASH_ERR_NONE : RDCRASH_ERR_INTERNAL; };
        // The argument matters only for its type, which selects the operand's width. Going through
        // a signed 64-bit value extends the sign: the const1s byte 0xFE becomes -2, pushed as
        // 0xFFFFFFFE for a 32-bit word.
        auto push_constant = [&](auto sample) -> rdcrash_error_t {
            decltype(sample) value;
            if (!stream.read_intU(reinterpret_cast<std::make_unsigned_t<decltype(sample)>*>(&value))) {
                return RDCRASH_ERR_INVALID_ARGUMENT;
            }
            return push(static_cast<machine_ptr>(static_cast<std::int64_t>(value)));
        };
        // The unsigned counterpart, which extends with zeros: the byte 0xFE stays 254. For a
        // 32-bit word an eight-byte constant keeps its low half.
        auto push_unsigned = [&](auto sample) -> rdcrash_error_t {
            decltype(sample) value;
            if (!stream.read_intU(&value)) {
                return RDCRASH_ERR_INVALID_ARGUMENT;
            }
            return push(static_cast<machine_ptr>(value));
        };
        // The value pushed earlier is the left operand, so the popped pair is passed in reverse:
        // pushing 7, then 3, then applying minus gives 4.
        auto binary = [&](auto operation) -> rdcrash_error_t {
            if (!pop_two()) {
                return RDCRASH_ERR_INTERNAL;
            }
            return push(operation(second, first));
        };
        // Compares the words as signed numbers with the earlier value on the left, and pushes 1 or
        // 0. A word of all ones counts as -1, so it is less than 1.
        auto compare = [&](auto operation) -> rdcrash_error_t {
            if (!pop_two()) {
                return RDCRASH_ERR_INTERNAL;
            }
            return push(operation(static_cast<signed_ptr>(second), static_cast<signed_ptr>(first)) ? 1 : 0);
        };
        // The distance counts from the byte after the two-byte operand. With the opcode at 10 the
        // position is 13 by then: +4 leads to 17, and -3 leads back to the opcode and is refused.
        // The operand is read even when the jump is not taken, so that execution continues behind
        // it.
        auto jump = [&](bool taken) -> rdcrash_error_t {
            std::uint16_t raw = 0;
            if (!stream.read_intU(&raw)) {
                return RDCRASH_ERR_INVALID_ARGUMENT;
            }
            const auto distance = static_cast<std::int16_t>(raw);
            // A jump back onto its own opcode would repeat forever.
            if (taken && (static_cast<std::int64_t>(stream.position()) + distance
                              == static_cast<std::int64_t>(opcode_position)
                          || !stream.skip(distance))) {
                return RDCRASH_ERR_INVALID_ARGUMENT;
            }
            return RDCRASH_ERR_NONE;
        };
        // DW_OP_xderef_size counts among the stack-manipulation operations, whose underflow is a bad argument.
        auto dereference = [&](std::uint8_t size, bool drop_address_space) -> rdcrash_error_t {
            // The address is on top. In the address-space forms the entry beneath it is popped as
            // well, but its value is not used for the read.
            machine_ptr address = 0;
            if (!stack.pop(&address) || (drop_address_space && !stack.pop(&second))) {
                return opcode == DW_OP_xderef_size ? RDCRASH_ERR_INVALID_ARGUMENT : RDCRASH_ERR_INTERNAL;
            }
            machine_ptr value = 0;
            const rdcrash_error_t read = readTaskValue(task, address, size, &value);
            // The push finds room, since at least the address has just been popped.
            return read != RDCRASH_ERR_NONE ? read : push(value);
        };
        // A missing operand and an unusable size both give false, and the callers test this before
        // the stack is touched.
        auto read_size = [&](std::uint8_t* size) {
            return stream.read_intU(size) && (*size == 1 || *size == 2 || *size == 4 || *size == 8);
        };

        // The literal is part of the opcode itself: 0x35 pushes 5.
        if (opcode >= DW_OP_lit0 && opcode <= DW_OP_lit31) {
            error = push(opcode - DW_OP_lit0);
        } else if ((opcode >= DW_OP_breg0 && opcode <= DW_OP_breg31) || opcode == DW_OP_bregx) {
            // For the breg range the opcode holds the register number: 0x77 means register 7. For
            // bregx this first value has no meaning and is replaced by the operand read below.
            std::uint64_t dwarf = opcode - DW_OP_breg0;
            std::int64_t addend = 0;
            machine_ptr value = 0;
            // The order of the two reads is that of the encoding: bregx has its register number
            // first, then the offset that both forms carry.
            if ((opcode == DW_OP_bregx && !stream.read_uleb128(&dwarf)) || !stream.read_sleb128(&addend)) {
                return RDCRASH_ERR_INVALID_ARGUMENT;
            }
            error = registerValue(state, dwarf, addend, &value);
            if (error == RDCRASH_ERR_NONE) {
                error = push(value);
            }
        } else {
            switch (opcode) {
            case DW_OP_deref:
                error = dereference(sizeof(machine_ptr), false);
                break;
            case DW_OP_const1u:
                error = push_unsigned(std::uint8_t{});
                break;
            case DW_OP_const1s:
                error = push_constant(std::int8_t{});
                break;
            case DW_OP_const2u:
                error = push_unsigned(std::uint16_t{});
                break;
            case DW_OP_const2s:
                error = push_constant(std::int16_t{});
                break;
            case DW_OP_const4u:
                error = push_unsigned(std::uint32_t{});
                break;
            case DW_OP_const4s:
                error = push_constant(std::int32_t{});
                break;
            case DW_OP_const8u:
                error = push_unsigned(std::uint64_t{});
                break;
            case DW_OP_const8s:
                error = push_constant(std::int64_t{});
                break;
            case DW_OP_constu: {
                std::uint64_t value = 0;
                error = stream.read_uleb128(&value) ? push(static_cast<machine_ptr>(value))
                                                    : RDCRASH_ERR_INVALID_ARGUMENT;
                break;
            }
            case DW_OP_consts: {
                std::int64_t value = 0;
                error = stream.read_sleb128(&value) ? push(static_cast<machine_ptr>(value))
                                                    : RDCRASH_ERR_INVALID_ARGUMENT;
                break;
            }
            case DW_OP_dup:
                // An empty and a full stack both end as an invalid argument here, because the
                // stack is used directly and not through the push helper.
                error = stack.peek(0, &first) && stack.push(first) ? RDCRASH_ERR_NONE : RDCRASH_ERR_INVALID_ARGUMENT;
                break;
            case DW_OP_drop:
                error = stack.pop(&first) ? RDCRASH_ERR_NONE : RDCRASH_ERR_INVALID_ARGUMENT;
                break;
            case DW_OP_over:
                // Entry 1 lies just below the top: 5, 9 becomes 5, 9, 5.
                if (!stack.peek(1, &second)) {
                    error = RDCRASH_ERR_INVALID_ARGUMENT;
                } else if (!stack.full()) {
                    stack.push(second);
                }
                break;
            case DW_OP_pick: {
                std::uint8_t index = 0;
                // The index counts down from the top, so 0 selects the entry dup would copy and 1
                // the one over would copy.
                if (!stream.read_intU(&index) || !stack.peek(index, &first)) {
                    error = RDCRASH_ERR_INVALID_ARGUMENT;
                } else if (!stack.full()) {
                    stack.push(first);
                }
                break;
            }
            case DW_OP_swap:
                if (stack.depth() < 2) {
                    error = RDCRASH_ERR_INVALID_ARGUMENT;
                } else {
                    // Exchanged in place, so this works on a full stack too.
                    const machine_ptr top = stack.at(0);
                    stack.at(0) = stack.at(1);
                    stack.at(1) = top;
                }
                break;
            case DW_OP_rot:
                if (stack.depth() < 3) {
                    error = RDCRASH_ERR_INVALID_ARGUMENT;
                } else {
                    // The top moves below the next two entries, which each rise by one: from the
                    // bottom up, 1, 2, 3 becomes 3, 1, 2. The old top must be saved first because
                    // the next assignment overwrites it.
                    const machine_ptr top = stack.at(0);
                    stack.at(0) = stack.at(1);
                    stack.at(1) = stack.at(2);
                    stack.at(2) = top;
                }
                break;
            case DW_OP_xderef:
                error = dereference(sizeof(machine_ptr), true);
                break;
            case DW_OP_abs:
                if (!stack.pop(&first)) {
                    error = RDCRASH_ERR_INTERNAL;
                } else {
                    // Negating the unsigned word avoids signed overflow. The most negative value
                    // has no positive counterpart and comes back unchanged: 0x80000000 stays
                    // 0x80000000 for a 32-bit word.
                    error = push(static_cast<signed_ptr>(first) < 0 ? static_cast<machine_ptr>(0 - first) : first);
                }
                break;
            case DW_OP_and:
                error = binary([](machine_ptr a, machine_ptr b) { return static_cast<machine_ptr>(a & b); });
                break;
            case DW_OP_or:
                error = binary([](machine_ptr a, machine_ptr b) { return static_cast<machine_ptr>(a | b); });
                break;
            case DW_OP_xor:
                error = binary([](machine_ptr a, machine_ptr b) { return static_cast<machine_ptr>(a ^ b); });
                break;
            case DW_OP_div:
            // The two share their pops and the zero test but not their signedness: division is
            // signed, the remainder unsigned. For 32-bit words, -7 and 2 give a quotient of -3 but
            // a remainder of 1, taken from 0xFFFFFFF9.
            case DW_OP_mod: {
                if (!pop_two()) {
                    error = RDCRASH_ERR_INTERNAL;
                    break;
                }
                const auto dividend = static_cast<signed_ptr>(second);
                const auto divisor = static_cast<signed_ptr>(first);
                // The one signed quotient that does not fit the word.
                const bool overflow = opcode == DW_OP_div && divisor == -1
                                      && second == (machine_ptr{1} << (kBits - 1));
                // Both cases must be caught before the division, which is undefined for them in
                // C++ and can raise a signal on some processors. The overflow test applies to div
                // alone, as an unsigned remainder cannot overflow.
                if (first == 0 || overflow) {
                    error = RDCRASH_ERR_INVALID_ARGUMENT;
                } else {
                    error = push(opcode == DW_OP_div ? static_cast<machine_ptr>(dividend / divisor) : second % first);
                }
                break;
            }
            // Minus, mul and plus work on unsigned words and wrap, so signed operands give the
            // right low bits without a case of their own.
            case DW_OP_minus:
                error = binary([](machine_ptr a, machine_ptr b) { return static_cast<machine_ptr>(a - b); });
                break;
            case DW_OP_mul:
                error = binary([](machine_ptr a, machine_ptr b) { return static_cast<machine_ptr>(a * b); });
                break;
            case DW_OP_plus:
                error = binary([](machine_ptr a, machine_ptr b) { return static_cast<machine_ptr>(a + b); });
                break;
            case DW_OP_neg:
                error = stack.pop(&first) ? push(static_cast<machine_ptr>(0 - first)) : RDCRASH_ERR_INTERNAL;
                break;
            case DW_OP_not:
                error = stack.pop(&first) ? push(static_cast<machine_ptr>(~first)) : RDCRASH_ERR_INTERNAL;
                break;
            case DW_OP_plus_uconst: {
                std::uint64_t addend = 0;
                if (!stream.read_uleb128(&addend)) {
                    error = RDCRASH_ERR_INVALID_ARGUMENT;
                } else {
                    // The sum is formed in 64 bits and then cut to the machine word: for a 32-bit
                    // word, 0xFFFFFFFF plus 1 gives 0.
                    error = stack.pop(&first) ? push(static_cast<machine_ptr>(first + addend)) : RDCRASH_ERR_INTERNAL;
                }
                break;
            }
            case DW_OP_shl:
                // Shifting by the word's width or more is undefined in C++, so the count is
                // reduced modulo the width in all three shifts. For a 64-bit word, 65 shifts by 1
                // and 64 leaves the value unchanged.
                error = binary([](machine_ptr a, machine_ptr b) { return static_cast<machine_ptr>(a << (b % kBits)); });
                break;
            case DW_OP_shr:
                error = binary([](machine_ptr a, machine_ptr b) { return static_cast<machine_ptr>(a >> (b % kBits)); });
                break;
            case DW_OP_shra:
                error = binary([](machine_ptr a, machine_ptr b) {
                    // The signed cast makes the shift fill with copies of the sign bit: for a
                    // 32-bit word, 0xF0000000 shifted by 4 gives 0xFF000000, where shr gives
                    // 0x0F000000.
                    return static_cast<machine_ptr>(static_cast<signed_ptr>(a) >> (b % kBits));
                });
                break;
            case DW_OP_bra:
                // The condition is consumed whether or not the branch is taken.
                if (!stack.pop(&first)) {
                    error = RDCRASH_ERR_INTERNAL;
                } else {
                    error = jump(first != 0);
                }
                break;
            case DW_OP_skip:
                error = jump(true);
                break;
            case DW_OP_eq:
                error = compare([](signed_ptr a, signed_ptr b) { return a == b; });
                break;
            case DW_OP_ge:
                error = compare([](signed_ptr a, signed_ptr b) { return a >= b; });
                break;
            case DW_OP_gt:
                error = compare([](signed_ptr a, signed_ptr b) { return a > b; });
                break;
            case DW_OP_le:
                error = compare([](signed_ptr a, signed_ptr b) { return a <= b; });
                break;
            case DW_OP_lt:
                error = compare([](signed_ptr a, signed_ptr b) { return a < b; });
                break;
            case DW_OP_ne:
                error = compare([](signed_ptr a, signed_ptr b) { return a != b; });
                break;
            case DW_OP_deref_size:
            case DW_OP_xderef_size: {
                std::uint8_t size = 0;
                error = read_size(&size) ? dereference(size, opcode == DW_OP_xderef_size)
                                         : RDCRASH_ERR_INVALID_ARGUMENT;
                break;
            }
            case DW_OP_nop:
                break;
            default:
                // The operands of an unknown opcode have an unknown length, so the evaluator
                // cannot step over it and has to stop.
                error = RDCRASH_ERR_NOT_SUPPORTED;
                break;
            }
        }
        // Because any failure returns here, error holds no failure when a pass begins. Cases that
        // succeed without assigning it, such as nop and swap, depend on that.
        if (error != RDCRASH_ERR_NONE) {
            return error;
        }
    }
    // Entries below the top are ignored. An empty expression returns the last initial value, or
    // fails if there was none.
    return stack.peek(0, result) ? RDCRASH_ERR_NONE : RDCRASH_ERR_INVALID_ARGUMENT;
}

// The machine words for which the evaluator can be linked; its body is not visible outside this
// source file.
template rdcrash_error_t rdcrash_async_dwarf_expression_eval<std::uint32_t>(
    const rdcrash_async_mobject*, rdcrash_task_t, const rdcrash_async_thread_state*, const rdcrash_async_byteorder*,
    std::uint64_t, std::int64_t, std::uint64_t, const std::uint32_t*, std::uint32_t, std::uint32_t*);
template rdcrash_error_t rdcrash_async_dwarf_expression_eval<std::uint64_t>(
    const rdcrash_async_mobject*, rdcrash_task_t, const rdcrash_async_thread_state*, const rdcrash_async_byteorder*,
    std::uint64_t, std::int64_t, std::uint64_t, const std::uint64_t*, std::uint32_t, std::uint64_t*);

} // namespace rdcrash::async
