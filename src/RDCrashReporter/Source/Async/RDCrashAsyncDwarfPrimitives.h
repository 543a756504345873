#pragma once

// The numbers and pointers that DWARF call-frame data is made of: LEB128 numbers, fixed-size numbers and the
// DW_EH_PE encoded pointers of exception-handling frame data. Every byte is read through a memory object or a
// fault-proof task read, so damaged data yields an error, never a fault.
// RUNS-DURING-CRASH: every function here.

#include "RDCrashReporter/Source/Async/RDCrashAsyncMObject.h"

#include <cstdint>

constexpr unsigned RDCRASH_DWARF_MAX_LEB128_BYTES = 10;

// Decodes one LEB128 number from the `available` local bytes at `bytes`; signed numbers extend the sign of their
// last byte. Inline: call-frame instructions are mostly such numbers.
inline rdcrash_error_t rdcrash_async_dwarf_decode_leb128(const std::uint8_t* bytes, std::uint64_t available,
                                                         bool is_signed, std::uint64_t* result, std::uint64_t* size) {
    std::uint64_t value = 0;
    unsigned shift = 0;
    for (unsigned index = 0; index < RDCRASH_DWARF_MAX_LEB128_BYTES; index++) {
        if (index >= available) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        const std::uint8_t byte = bytes[index];
        if (shift < 64) {
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        }
        shift += 7;
        if ((byte & 0x80) == 0) {
            if (is_signed && shift < 64 && (byte & 0x40) != 0) {
                value |= ~std::uint64_t{0} << shift;
            }
            *result = value;
            *size = index + 1;
            return RDCRASH_ERR_NONE;
        }
    }
    return RDCRASH_ERR_NOT_SUPPORTED;
}

rdcrash_error_t rdcrash_async_dwarf_read_uleb128(const rdcrash_async_mobject* mobj, std::uint64_t base_address,
                                                 std::int64_t offset, std::uint64_t* result, std::uint64_t* size);
rdcrash_error_t rdcrash_async_dwarf_read_sleb128(const rdcrash_async_mobject* mobj, std::uint64_t base_address,
                                                 std::int64_t offset, std::int64_t* result, std::uint64_t* size);
// The same straight from the task (for expression blocks outside any mapped section).
rdcrash_error_t rdcrash_async_dwarf_read_task_uleb128(rdcrash_task_t task, std::uint64_t address, std::int64_t offset,
                                                      std::uint64_t* result, std::uint64_t* size);
rdcrash_error_t rdcrash_async_dwarf_read_task_sleb128(rdcrash_task_t task, std::uint64_t address, std::int64_t offset,
                                                      std::int64_t* result, std::uint64_t* size);
// 1, 2, 4 or 8 bytes in the given byte order.
rdcrash_error_t rdcrash_async_dwarf_read_uintmax64(const rdcrash_async_mobject* mobj,
                                                   const rdcrash_async_byteorder* byteorder,
                                                   std::uint64_t base_address, std::int64_t offset,
                                                   std::uint8_t size, std::uint64_t* result);

namespace rdcrash::async {

enum : std::uint8_t {
    DW_EH_PE_absptr = 0x00,
    DW_EH_PE_uleb128 = 0x01,
    DW_EH_PE_udata2 = 0x02,
    DW_EH_PE_udata4 = 0x03,
    DW_EH_PE_udata8 = 0x04,
    DW_EH_PE_sleb128 = 0x09,
    DW_EH_PE_sdata2 = 0x0A,
    DW_EH_PE_sdata4 = 0x0B,
    DW_EH_PE_sdata8 = 0x0C,
    DW_EH_PE_pcrel = 0x10,
    DW_EH_PE_textrel = 0x20,
    DW_EH_PE_datarel = 0x30,
    DW_EH_PE_funcrel = 0x40,
    DW_EH_PE_aligned = 0x50,
    DW_EH_PE_indirect = 0x80,
    DW_EH_PE_omit = 0xFF,
};

// Reads DW_EH_PE encoded pointers of a machine word (std::uint32_t or std::uint64_t). Encodings relative to a base
// fail unless that base was supplied.
template <typename machine_ptr>
class gnu_ehptr_reader {
public:
    explicit gnu_ehptr_reader(const rdcrash_async_byteorder* byteorder) : m_byteorder(byteorder) {}

    void set_frame_section_base(machine_ptr base, machine_ptr vm_address);
    void set_text_base(machine_ptr base);
    void set_data_base(machine_ptr base);
    void set_func_base(machine_ptr base);
    // DW_EH_PE_indirect pointers then read as the address of the slot that holds the pointer, without reading the
    // slot from the task: for readers that never use such pointers (a CIE's personality routine, to unwind).
    void leave_indirect_unresolved();

    // `size` receives the bytes taken, alignment included.
    rdcrash_error_t read(const rdcrash_async_mobject* mobj, std::uint64_t base_address, std::int64_t offset,
                         std::uint8_t encoding, machine_ptr* result, std::uint64_t* size) const;

private:
    struct base {
        bool present = false;
        machine_ptr value = 0;
    };
    const rdcrash_async_byteorder* m_byteorder;
    base m_frame_section;
    machine_ptr m_frame_section_vm_address = 0;
    base m_text;
    base m_data;
    base m_func;
    bool m_resolve_indirect = true;
};

} // namespace rdcrash::async
