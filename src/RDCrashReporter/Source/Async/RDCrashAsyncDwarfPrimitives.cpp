/*
 * Reads the variable-length, fixed-size and encoded pointer values found in DWARF unwinding data.
 * Numbers come either from a mapped memory object or straight from the task, and both ways end in
 * the same LEB128 decoder. The pointer reader builds on these reads: it picks a base and a number
 * format from the encoding byte, adds the two and may follow the result through task memory. The
 * bases an encoding refers to must be set before read is called.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfPrimitives.h"

// RUNS-DURING-CRASH: everything in this file.

namespace {

rdcrash_error_t readMobjectLeb128(const rdcrash_async_mobject* mobj, std::uint64_t base, std::int64_t offset,
                                  bool is_signed, std::uint64_t* result, std::uint64_t* size) {
    // One bounds test: the bytes from the first to the object's end are all readable.
    const auto* first = static_cast<const std::uint8_t*>(rdcrash_async_mobject_remap_address(mobj, base, offset, 1));
    if (first == nullptr) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    // The bytes left from the number's start to the object's end: in a 100-byte object, a number
    // at offset 90 leaves 10. The decoder is given this limit, so the number's length need not be
    // known beforehand.
    const std::uint64_t available = mobj->address + mobj->length - reinterpret_cast<std::uintptr_t>(first);
    return rdcrash_async_dwarf_decode_leb128(first, available, is_signed, result, size);
}

rdcrash_error_t readTaskLeb128(rdcrash_task_t task, std::uint64_t address, std::int64_t offset, bool is_signed,
                               std::uint64_t* result, std::uint64_t* size) {
    std::uint64_t start = 0;
    if (!rdcrash_async_address_apply_offset(address, offset, &start)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    // One copy of the longest number's bytes; those that follow an unreadable page are simply absent.
    std::uint8_t bytes[RDCRASH_DWARF_MAX_LEB128_BYTES];
    // A short copy is not an error in itself: a number near the end of readable memory may be
    // complete in fewer bytes, so the decoder gets the count that was copied and judges by it.
    const std::size_t available = rdcrash_async_task_copy_prefix(task, start, bytes, sizeof bytes, nullptr);
    return rdcrash_async_dwarf_decode_leb128(bytes, available, is_signed, result, size);
}

} // namespace

rdcrash_error_t rdcrash_async_dwarf_read_uleb128(const rdcrash_async_mobject* mobj, std::uint64_t base_address,
                                                 std::int64_t offset, std::uint64_t* result, std::uint64_t* size) {
    return readMobjectLeb128(mobj, base_address, offset, false, result, size);
}

// The result is assigned even on failure, so the returned code alone tells whether it holds a
// number.
rdcrash_error_t rdcrash_async_dwarf_read_sleb128(const rdcrash_async_mobject* mobj, std::uint64_t base_address,
                                                 std::int64_t offset, std::int64_t* result, std::uint64_t* size) {
    std::uint64_t value = 0;
    const rdcrash_error_t error = readMobjectLeb128(mobj, base_address, offset, true, &value, size);
    *result = static_cast<std::int64_t>(value);
    return error;
}

rdcrash_error_t rdcrash_async_dwarf_read_task_uleb128(rdcrash_task_t task, std::uint64_t address, std::int64_t offset,
                                                      std::uint64_t* result, std::uint64_t* size) {
    return readTaskLeb128(task, address, offset, false, result, size);
}

rdcrash_error_t rdcrash_async_dwarf_read_task_sleb128(rdcrash_task_t task, std::uint64_t address, std::int64_t offset,
                                                      std::int64_t* result, std::uint64_t* size) {
    std::uint64_t value = 0;
    const rdcrash_error_t error = readTaskLeb128(task, address, offset, true, &value, size);
    *result = static_cast<std::int64_t>(value);
    return error;
}

rdcrash_error_t rdcrash_async_dwarf_read_uintmax64(const rdcrash_async_mobject* mobj,
                                                   const rdcrash_async_byteorder* byteorder,
                                                   std::uint64_t base_address, std::int64_t offset,
                                                   std::uint8_t size, std::uint64_t* result) {
    // Each width is read into a variable of its own type and then widened with zeros. Sign
    // extension is left to the caller, and a size such as 3 is an invalid argument.
    switch (size) {
    case 1: {
        std::uint8_t value = 0;
        const rdcrash_error_t error = rdcrash_async_mobject_read_uint8(mobj, base_address, offset, &value);
        *result = value;
        return error;
    }
    case 2: {
        std::uint16_t value = 0;
        const rdcrash_error_t error = rdcrash_async_mobject_read_uint16(mobj, byteorder, base_address, offset, &value);
        *result = value;
        return error;
    }
    case 4: {
        std::uint32_t value = 0;
        const rdcrash_error_t error = rdcrash_async_mobject_read_uint32(mobj, byteorder, base_address, offset, &value);
        *result = value;
        return error;
    }
    case 8:
        return rdcrash_async_mobject_read_uint64(mobj, byteorder, base_address, offset, result);
    default:
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
}

namespace rdcrash::async {

// Takes the section's start twice: base in the addresses passed to read, and vm_address as the
// loaded position. Only the aligned encoding uses them. As in the other setters, a flag marks the
// base as present, so a base of 0 differs from one that was not set.
template <typename machine_ptr>
void gnu_ehptr_reader<machine_ptr>::set_frame_section_base(machine_ptr base, machine_ptr vm_address) {
    m_frame_section = {true, base};
    m_frame_section_vm_address = vm_address;
}

template <typename machine_ptr>
void gnu_ehptr_reader<machine_ptr>::set_text_base(machine_ptr base) {
    m_text = {true, base};
}

template <typename machine_ptr>
void gnu_ehptr_reader<machine_ptr>::set_data_base(machine_ptr base) {
    m_data = {true, base};
}

template <typename machine_ptr>
void gnu_ehptr_reader<machine_ptr>::set_func_base(machine_ptr base) {
    m_func = {true, base};
}

// Makes read return the address of the slot that holds the pointer, without loading the slot from
// the task.
template <typename machine_ptr>
void gnu_ehptr_reader<machine_ptr>::leave_indirect_unresolved() {
    m_resolve_indirect = false;
}

// The encoding byte has three parts: the low four bits give the number format, the next three the
// base, and the top bit asks for an indirection. For example, 0x1B is a signed four-byte offset
// from its own address: -0x10 stored at 0x2000 gives 0x1FF0 and a size of 4. Result and size are
// written only on success.
template <typename machine_ptr>
rdcrash_error_t gnu_ehptr_reader<machine_ptr>::read(const rdcrash_async_mobject* mobj, std::uint64_t base_address,
                                                    std::int64_t offset, std::uint8_t encoding, machine_ptr* result,
                                                    std::uint64_t* size) const {
    // Must come first: this value marks an absent pointer, and its bits would otherwise be taken
    // apart as a base and a format.
    if (encoding == DW_EH_PE_omit) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    std::uint64_t position = 0;
    if (!rdcrash_async_address_apply_offset(base_address, offset, &position)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    machine_ptr addend = 0;
    std::uint64_t padding = 0;
    switch (encoding & 0x70) {
    case DW_EH_PE_absptr:
        break;
    case DW_EH_PE_pcrel:
        // The base is the address of the encoded value itself, not the start of the block.
        addend = static_cast<machine_ptr>(position);
        break;
    case DW_EH_PE_textrel:
    case DW_EH_PE_datarel:
    case DW_EH_PE_funcrel: {
        const base& chosen = (encoding & 0x70) == DW_EH_PE_textrel ? m_text
                             : (encoding & 0x70) == DW_EH_PE_datarel ? m_data
                                                                      : m_func;
        // A base that was not set is an error; treating it as 0 would yield a plausible but wrong
        // pointer.
        if (!chosen.present) {
            return RDCRASH_ERR_NOT_SUPPORTED;
        }
        addend = chosen.value;
        break;
    }
    case DW_EH_PE_aligned: {
        if (!m_frame_section.present) {
            return RDCRASH_ERR_NOT_SUPPORTED;
        }
        // The value's position in the loaded section decides the alignment.
        const std::uint64_t vm_position = m_frame_section_vm_address + (position - m_frame_section.value);
        // The outer modulo turns a full word of padding into none: with 8-byte words, position
        // 0x1005 needs 3 bytes and 0x1008 needs 0.
        padding = (sizeof(machine_ptr) - vm_position % sizeof(machine_ptr)) % sizeof(machine_ptr);
        break;
    }
    default:
        return RDCRASH_ERR_NOT_SUPPORTED;
    }

    // Padding moves the read forward and is also counted in the returned size, so a caller adding
    // that size lands after the value.
    std::int64_t at = offset + static_cast<std::int64_t>(padding);
    std::uint64_t value = 0;
    std::uint64_t width = 0;
    rdcrash_error_t error = RDCRASH_ERR_NONE;
    switch (encoding & 0x0F) {
    case DW_EH_PE_absptr:
        width = sizeof(machine_ptr);
        error = rdcrash_async_dwarf_read_uintmax64(mobj, m_byteorder, base_address, at, sizeof(machine_ptr), &value);
        break;
    case DW_EH_PE_uleb128:
        error = rdcrash_async_dwarf_read_uleb128(mobj, base_address, at, &value, &width);
        break;
    case DW_EH_PE_udata2:
    case DW_EH_PE_udata4:
    case DW_EH_PE_udata8:
    case DW_EH_PE_sdata2:
    case DW_EH_PE_sdata4:
    case DW_EH_PE_sdata8: {
        // The low three bits give the width for signed and unsigned formats alike: 2, 3 and 4
        // stand for 2, 4 and 8 bytes.
        const unsigned format = encoding & 0x07;
        width = format == 2 ? 2 : format == 3 ? 4 : 8;
        error = rdcrash_async_dwarf_read_uintmax64(mobj, m_byteorder, base_address, at,
                                                   static_cast<std::uint8_t>(width), &value);
        // Bit 0x08 marks the signed formats. The two-byte value 0xFFF0 has bit 15 set, so the bits
        // from 16 up are filled and it becomes -16. Eight-byte values are left out because they
        // need no extension and a shift by 64 would be undefined.
        if (error == RDCRASH_ERR_NONE && (encoding & 0x08) != 0 && width < 8) {
            const unsigned bits = static_cast<unsigned>(width) * 8;
            if ((value >> (bits - 1)) & 1) {
                value |= ~std::uint64_t{0} << bits;
            }
        }
        break;
    }
    case DW_EH_PE_sleb128: {
        std::int64_t signed_value = 0;
        error = rdcrash_async_dwarf_read_sleb128(mobj, base_address, at, &signed_value, &width);
        value = static_cast<std::uint64_t>(signed_value);
        break;
    }
    default:
        return RDCRASH_ERR_NOT_SUPPORTED;
    }
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }

    // The unsigned sum wraps, so a negative offset subtracts from the base; the cast then keeps
    // the machine word's bits.
    machine_ptr pointer = static_cast<machine_ptr>(value + addend);
    // The base has already been added, so pointer is now the address of a slot in the task. The
    // slot is one machine word wide and is read from the task because it need not lie inside the
    // memory object.
    if ((encoding & DW_EH_PE_indirect) != 0 && m_resolve_indirect) {
        if constexpr (sizeof(machine_ptr) == 8) {
            std::uint64_t target = 0;
            error = rdcrash_async_task_read_uint64(rdcrash_async_mobject_task(mobj), m_byteorder, pointer, 0, &target);
            pointer = target;
        } else {
            std::uint32_t target = 0;
            error = rdcrash_async_task_read_uint32(rdcrash_async_mobject_task(mobj), m_byteorder, pointer, 0, &target);
            pointer = target;
        }
        if (error != RDCRASH_ERR_NONE) {
            return error;
        }
    }
    *result = pointer;
    *size = padding + width;
    return RDCRASH_ERR_NONE;
}

// The two word sizes for which the reader's methods can be linked from other sources.
template class gnu_ehptr_reader<std::uint32_t>;
template class gnu_ehptr_reader<std::uint64_t>;

} // namespace rdcrash::async
