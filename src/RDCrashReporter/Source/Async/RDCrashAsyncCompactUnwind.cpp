/*
 * Turns a pc into the caller's thread state by way of a compact unwind encoding. The calls build
 * on one another: rdcrash_async_cfe_reader_init loads the header, rdcrash_async_cfe_reader_find_pc
 * yields a function offset and an encoding, rdcrash_async_cfe_entry_init decodes the encoding, and
 * rdcrash_async_cfe_entry_apply reads the stack. x86 and ARM64 differ in how they decode, but both
 * fill the same entry fields, so applying an entry has no branch on the CPU type. Results count
 * only when the call returned RDCRASH_ERR_NONE, since some outputs are written before the last
 * check.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncCompactUnwind.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

// RUNS-DURING-CRASH: everything in this file.

namespace {

// Seven 32-bit words: 7 * 4 = 28.
constexpr std::uint32_t kHeaderSize = 28;
// Three 32-bit words, of which the lookup reads the first (function offset) and the second (page
// offset).
constexpr std::uint32_t kIndexEntrySize = 12;
// The first word of a second-level page is compared with these two values to choose the page's
// layout.
constexpr std::uint32_t kRegularPage = 2;
constexpr std::uint32_t kCompressedPage = 3;

// The mode sits in bits 24 to 27, so 0x02020800 has mode 2. Mode numbers depend on the
// architecture: mode 4 means DWARF in decodeX86 but a frame in decodeArm64.
constexpr std::uint32_t modeOf(std::uint32_t encoding) {
    return (encoding >> 24) & 0x0F;
}

// `count` must stay below 32 because the mask shifts 1U by it. For 0x02020800, bits(encoding, 16,
// 8) is 2 and bits(encoding, 10, 3) is 2.
constexpr std::uint32_t bits(std::uint32_t encoding, unsigned first, unsigned count) {
    return (encoding >> first) & ((1U << count) - 1);
}

// The last entry whose function offset is at or below `pc` among `count` sorted entries, `offset_of(i)` reading
// entry i's offset. False when there is none or an entry cannot be read.
template <typename OffsetOf>
bool searchLastAtOrBelow(std::uint32_t count, std::uint64_t pc, OffsetOf offset_of, std::uint32_t* found) {
    // With no entries, `count - 1` would wrap to the largest 32-bit value.
    if (count == 0) {
        return false;
    }
    // With offsets {10, 20, 30} and pc 25, mid is 1: 20 is below pc and the following 30 is above
    // it, so entry 1 is found. With pc 5 the search moves down to entry 0, finds 10 still above pc
    // and returns false.
    std::uint32_t low = 0;
    std::uint32_t high = count - 1;
    while (low <= high) {
        const std::uint32_t mid = low + (high - low) / 2;
        std::uint64_t value = 0;
        if (!offset_of(mid, &value)) {
            return false;
        }
        if (value == pc) {
            *found = mid;
            return true;
        }
        if (value < pc) {
            std::uint64_t following = 0;
            // `high` is either the last entry or the one just before an entry above pc, so no
            // later entry can qualify. The test also keeps `mid + 1` below `count`.
            if (mid == high) {
                *found = mid;
                return true;
            }
            if (!offset_of(mid + 1, &following)) {
                return false;
            }
            if (following > pc) {
                *found = mid;
                return true;
            }
            // The entry at mid + 1 was just seen to be at or below pc, so it becomes the new lower
            // candidate.
            low = mid + 1;
        } else {
            // The indices are unsigned: entry 0 has to leave here, or `mid - 1` would wrap.
            if (mid == 0) {
                return false;
            }
            high = mid - 1;
        }
    }
    return false;
}

// Register numbers of the x86 encodings (1 to 6) as thread-state indices: rbx, r12, r13, r14, r15, rbp on x86-64.
constexpr std::uint32_t kX86_64Registers[] = {CFE_NO_REGISTER, 4, 13, 14, 15, 16, 1};
// Number 0 maps to CFE_NO_REGISTER in both tables, so an empty slot keeps its place in the list
// without naming a register.
constexpr std::uint32_t kX86Registers[] = {CFE_NO_REGISTER, 6, 5, 4, 8, 7, 1};

// The range test comes before the table lookup because the 3-bit field of a frame encoding can
// hold 7, one past the last table index.
rdcrash_error_t mapX86Register(std::int32_t cpu_type, std::uint32_t number, std::uint32_t* index) {
    if (number > 6) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    *index = cpu_type == RDCRASH_CPU_TYPE_X86_64 ? kX86_64Registers[number] : kX86Registers[number];
    return RDCRASH_ERR_NONE;
}

// ARM64 "xN" is thread-state index N + 3.
void appendArm64Pairs(rdcrash_async_cfe_entry* entry, std::uint32_t encoding) {
    // Ordered from the highest register pair down, since register_list runs from the lowest stack
    // address up. Five pairs make ten registers, exactly CFE_SAVED_REGISTER_MAX.
    static constexpr struct {
        std::uint32_t bit;
        std::uint32_t first;
        std::uint32_t second;
    } kPairs[] = {{0x10, 28, 27}, {0x08, 26, 25}, {0x04, 24, 23}, {0x02, 22, 21}, {0x01, 20, 19}};
    // Encoding bits 0x03 append x22, x21, x20, x19, that is the indices 25, 24, 23, 22. The entry
    // must arrive with register_count at zero, which rdcrash_async_cfe_entry_init ensures.
    for (const auto& pair : kPairs) {
        if ((encoding & pair.bit) != 0) {
            entry->register_list[entry->register_count++] = pair.first + 3;
            entry->register_list[entry->register_count++] = pair.second + 3;
        }
    }
}

// Shared by both frameless modes: bits 10 to 12 give the number of saved registers and bits 0 to 9
// their order, packed as a permutation.
rdcrash_error_t decodeX86Frameless(rdcrash_async_cfe_entry* entry, std::uint32_t encoding) {
    const std::uint32_t count = bits(encoding, 10, 3);
    std::uint32_t numbers[6] = {};
    // The 3-bit count can be 7, which the decoder rejects before it writes to the six-element
    // array.
    rdcrash_error_t error = rdcrash_async_cfe_register_decode(bits(encoding, 0, 10), count, numbers);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    for (std::uint32_t index = 0; index < count; index++) {
        if ((error = mapX86Register(entry->cpu_type, numbers[index], &entry->register_list[index]))
            != RDCRASH_ERR_NONE) {
            return error;
        }
    }
    // Set only once every register has been mapped, so a failed decode leaves the count at zero.
    entry->register_count = count;
    return RDCRASH_ERR_NONE;
}

rdcrash_error_t decodeX86(rdcrash_async_cfe_entry* entry, std::uint32_t encoding) {
    // Stack fields of the x86 encodings are counted in words, so the same field means twice as
    // many bytes on x86-64.
    const std::uint32_t word = entry->cpu_type == RDCRASH_CPU_TYPE_X86_64 ? 8 : 4;
    switch (modeOf(encoding)) {
    case 0:
        entry->type = CFE_ENTRY_NONE;
        return RDCRASH_ERR_NONE;
    case 1: {
        entry->type = CFE_ENTRY_FRAME;
        // The saved registers lie below the frame pointer: a field of 3 on x86-64 becomes -24. The
        // product is widened to signed before the minus, as negating the unsigned value would give
        // a large positive offset.
        entry->stack_offset = -static_cast<std::int64_t>(word * bits(encoding, 16, 8));
        std::uint32_t registers = bits(encoding, 0, 15);
        // Three bits per slot, lowest address first. The loop stops once the remaining bits are
        // zero, so empty slots at the end are not counted while those in between are: 0x42 on
        // x86-64 gives {13, CFE_NO_REGISTER, 4} with a count of 3.
        for (std::uint32_t slot = 0; slot < 5 && registers != 0; slot++, registers >>= 3) {
            const rdcrash_error_t error =
                mapX86Register(entry->cpu_type, registers & 0x7, &entry->register_list[entry->register_count]);
            if (error != RDCRASH_ERR_NONE) {
                return error;
            }
            entry->register_count++;
        }
        return RDCRASH_ERR_NONE;
    }
    case 2:
        entry->type = CFE_ENTRY_FRAMELESS_IMMEDIATE;
        // The size includes the return address slot: a field of 5 on x86-64 is 40 bytes, and
        // applying the entry finds the return address in the last 8 of them.
        entry->stack_offset = word * bits(encoding, 16, 8);
        return decodeX86Frameless(entry, encoding);
    case 3:
        entry->type = CFE_ENTRY_FRAMELESS_INDIRECT;
        // A byte offset into the function's code here, so unlike the immediate size it is not
        // multiplied by the word size.
        entry->stack_offset = bits(encoding, 16, 8);
        // Added to the size read from the code: a field of 1 on x86-64 adds 8 bytes.
        entry->stack_adjust = word * bits(encoding, 13, 3);
        return decodeX86Frameless(entry, encoding);
    case 4:
        entry->type = CFE_ENTRY_DWARF;
        entry->stack_offset = bits(encoding, 0, 24);
        return RDCRASH_ERR_NONE;
    default:
        return RDCRASH_ERR_NOT_SUPPORTED;
    }
}

rdcrash_error_t decodeArm64(rdcrash_async_cfe_entry* entry, std::uint32_t encoding) {
    switch (modeOf(encoding)) {
    case 0:
        entry->type = CFE_ENTRY_NONE;
        entry->stack_offset = 0;
        return RDCRASH_ERR_NONE;
    case 2:
        entry->type = CFE_ENTRY_FRAMELESS_IMMEDIATE;
        // The 12-bit field counts units of 16 bytes, so 3 means 48.
        entry->stack_offset = 16 * bits(encoding, 12, 12);
        // In this mode the return address is still in a register. Naming its index makes
        // rdcrash_async_cfe_entry_apply take it from there and reserve no stack slot for it.
        entry->return_address_register = 32;
        appendArm64Pairs(entry, encoding);
        return RDCRASH_ERR_NONE;
    case 3:
        entry->type = CFE_ENTRY_DWARF;
        entry->stack_offset = bits(encoding, 0, 24);
        return RDCRASH_ERR_NONE;
    case 4:
        entry->type = CFE_ENTRY_FRAME;
        appendArm64Pairs(entry, encoding);
        // Computed after the pairs are appended because it depends on their count: two pairs are 4
        // registers, hence -32 from the frame pointer.
        entry->stack_offset = -8 * static_cast<std::int64_t>(entry->register_count);
        return RDCRASH_ERR_NONE;
    default:
        return RDCRASH_ERR_NOT_SUPPORTED;
    }
}

} // namespace

rdcrash_error_t rdcrash_async_cfe_reader_init(rdcrash_async_cfe_reader* reader, const rdcrash_async_mobject* mobj,
                                              std::int32_t cpu_type) {
    // Checked before the section is touched; rdcrash_async_cfe_entry_init accepts the same three
    // CPU types.
    if (cpu_type != RDCRASH_CPU_TYPE_X86 && cpu_type != RDCRASH_CPU_TYPE_X86_64 && cpu_type != RDCRASH_CPU_TYPE_ARM64) {
        return RDCRASH_ERR_NOT_SUPPORTED;
    }
    reader->mobj = mobj;
    reader->cpu_type = cpu_type;
    reader->byteorder = rdcrash_async_byteorder_little_endian();
    const void* header = rdcrash_async_mobject_remap_address(mobj, rdcrash_async_mobject_base_address(mobj), 0,
                                                             kHeaderSize);
    if (header == nullptr) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    // Copied out first, so that converting the words leaves the mapped section unchanged.
    std::uint32_t words[7];
    rdcrash_async_memcpy(words, header, sizeof words);
    for (std::uint32_t& word : words) {
        word = reader->byteorder->swap32(word);
    }
    reader->header = {words[0], words[1], words[2], words[3], words[4], words[5], words[6]};
    // The reader is already filled in when the version is refused, so the caller has to go by the
    // result.
    return reader->header.version == 1 ? RDCRASH_ERR_NONE : RDCRASH_ERR_NOT_SUPPORTED;
}

// Searches twice: the first-level index selects the page whose range holds pc, then the page's own
// table selects the function. `function_offset` may already be written when a compressed page
// turns out to have a bad encoding index, so both outputs are valid only on RDCRASH_ERR_NONE.
rdcrash_error_t rdcrash_async_cfe_reader_find_pc(const rdcrash_async_cfe_reader* reader, std::uint64_t pc,
                                                 std::uint64_t* function_offset, std::uint32_t* encoding) {
    const rdcrash_async_mobject* mobj = reader->mobj;
    const rdcrash_async_byteorder* order = reader->byteorder;
    const std::uint64_t base = rdcrash_async_mobject_base_address(mobj);
    auto in_section = [&](std::uint64_t offset, std::uint64_t length) {
        // The limit on `offset` keeps its cast to a signed value from turning negative.
        return offset <= static_cast<std::uint64_t>(INT64_MAX) && length <= static_cast<std::uint64_t>(INT64_MAX)
               && rdcrash_async_mobject_remap_address(mobj, base, static_cast<std::int64_t>(offset), length) != nullptr;
    };
    auto read32 = [&](std::uint64_t offset, std::uint32_t* value) {
        return rdcrash_async_mobject_read_uint32(mobj, order, base, static_cast<std::int64_t>(offset), value)
               == RDCRASH_ERR_NONE;
    };
    auto read16 = [&](std::uint64_t offset, std::uint16_t* value) {
        return rdcrash_async_mobject_read_uint16(mobj, order, base, static_cast<std::int64_t>(offset), value)
               == RDCRASH_ERR_NONE;
    };

    const auto& header = reader->header;
    // Checked once here so that a common encoding can later be read without testing the result.
    // The multiplication is done in 64 bits because a 32-bit count times 4 could wrap.
    if (!in_section(header.common_encodings_offset, std::uint64_t{header.common_encodings_count} * 4)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    // Must precede the subtraction of the sentinel, which would wrap. An index holding just the
    // sentinel leaves zero functions, and the search then reports not found.
    if (header.index_count == 0) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // The last index entry is a sentinel that only closes the last range.
    const std::uint32_t functions = header.index_count - 1;
    if (!in_section(header.index_offset, std::uint64_t{functions} * kIndexEntrySize)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    std::uint32_t selected = 0;
    auto index_offset_of = [&](std::uint32_t index, std::uint64_t* value) {
        std::uint32_t offset = 0;
        const bool read = read32(header.index_offset + std::uint64_t{index} * kIndexEntrySize, &offset);
        *value = offset;
        return read;
    };
    if (!searchLastAtOrBelow(functions, pc, index_offset_of, &selected)) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    const std::uint64_t entry = header.index_offset + std::uint64_t{selected} * kIndexEntrySize;
    std::uint32_t first_function = 0;
    std::uint32_t page = 0;
    std::uint32_t kind = 0;
    // Both words lie in the index range checked above, so their results are not tested. The page
    // offset they yield is unchecked until the page itself is read.
    read32(entry, &first_function);
    read32(entry + 4, &page);
    if (!read32(page, &kind)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }

    std::uint16_t entries_offset = 0;
    std::uint16_t entry_count = 0;
    if (kind == kRegularPage) {
        // A regular page has an 8-byte header: the kind, then a 16-bit entries offset and a 16-bit
        // count. The entries offset is relative to the page, not to the section.
        if (!in_section(page, 8) || !read16(page + 4, &entries_offset) || !read16(page + 6, &entry_count)
            || !in_section(std::uint64_t{page} + entries_offset, std::uint64_t{entry_count} * 8)) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        const std::uint64_t entries = std::uint64_t{page} + entries_offset;
        // Regular entries are 8 bytes, a function offset and an encoding. The offset has the same
        // origin as pc, so no base is added.
        auto offset_of = [&](std::uint32_t index, std::uint64_t* value) {
            std::uint32_t offset = 0;
            const bool read = read32(entries + std::uint64_t{index} * 8, &offset);
            *value = offset;
            return read;
        };
        std::uint32_t found = 0;
        if (!searchLastAtOrBelow(entry_count, pc, offset_of, &found)) {
            return RDCRASH_ERR_NOT_FOUND;
        }
        std::uint32_t offset = 0;
        read32(entries + std::uint64_t{found} * 8, &offset);
        read32(entries + std::uint64_t{found} * 8 + 4, encoding);
        *function_offset = offset;
        return RDCRASH_ERR_NONE;
    }
    if (kind != kCompressedPage) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }

    std::uint16_t encodings_offset = 0;
    std::uint16_t encodings_count = 0;
    // The compressed header is 4 bytes longer, as it also locates the page's own encodings table.
    if (!in_section(page, 12) || !read16(page + 4, &entries_offset) || !read16(page + 6, &entry_count)
        || !read16(page + 8, &encodings_offset) || !read16(page + 10, &encodings_count)
        || !in_section(std::uint64_t{page} + entries_offset, std::uint64_t{entry_count} * 4)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    const std::uint64_t entries = std::uint64_t{page} + entries_offset;
    // A compressed entry packs an encoding index in the top 8 bits and, in the low 24, a distance
    // from the first function of the index entry. With first_function 0x4000, the word 0x02000120
    // means function offset 0x4120 and encoding index 2.
    auto offset_of = [&](std::uint32_t index, std::uint64_t* value) {
        std::uint32_t word = 0;
        const bool read = read32(entries + std::uint64_t{index} * 4, &word);
        *value = std::uint64_t{first_function} + (word & 0x00FFFFFF);
        return read;
    };
    std::uint32_t found = 0;
    if (!searchLastAtOrBelow(entry_count, pc, offset_of, &found)) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    std::uint32_t word = 0;
    read32(entries + std::uint64_t{found} * 4, &word);
    const std::uint32_t encoding_index = word >> 24;
    *function_offset = std::uint64_t{first_function} + (word & 0x00FFFFFF);
    // Indices below the common count refer to the section-wide table and the rest continue into
    // the page's table. With 3 common encodings, index 2 is the last common one and index 5 is
    // local entry 2.
    if (encoding_index < header.common_encodings_count) {
        read32(header.common_encodings_offset + std::uint64_t{encoding_index} * 4, encoding);
        return RDCRASH_ERR_NONE;
    }
    const std::uint32_t local = (encoding_index - header.common_encodings_count) % 256;
    // The page's encodings table was not range-checked as a whole, so both the index and the read
    // are tested here.
    if (local >= encodings_count
        || !read32(std::uint64_t{page} + encodings_offset + std::uint64_t{local} * 4, encoding)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    return RDCRASH_ERR_NONE;
}

// The reader owns no storage. It keeps the borrowed `mobj` pointer, so the memory object must
// outlive it.
void rdcrash_async_cfe_reader_free(rdcrash_async_cfe_reader*) {}

rdcrash_error_t rdcrash_async_cfe_entry_init(rdcrash_async_cfe_entry* entry, std::int32_t cpu_type,
                                             std::uint32_t encoding) {
    // The decoders append through register_count and leave unused fields alone, so both rely on
    // starting from zero.
    rdcrash_async_memset(entry, 0, sizeof *entry);
    entry->cpu_type = cpu_type;
    // Has to follow the memset: a zero here would be taken for register index 0 instead of a
    // return address on the stack.
    entry->return_address_register = CFE_NO_REGISTER;
    switch (cpu_type) {
    case RDCRASH_CPU_TYPE_ARM64:
        return decodeArm64(entry, encoding);
    case RDCRASH_CPU_TYPE_X86_64:
    case RDCRASH_CPU_TYPE_X86:
        return decodeX86(entry, encoding);
    default:
        return RDCRASH_ERR_NOT_SUPPORTED;
    }
}

rdcrash_async_cfe_entry_type_t rdcrash_async_cfe_entry_type(const rdcrash_async_cfe_entry* entry) {
    return entry->type;
}

std::int64_t rdcrash_async_cfe_entry_stack_offset(const rdcrash_async_cfe_entry* entry) {
    return entry->stack_offset;
}

std::uint32_t rdcrash_async_cfe_entry_stack_adjustment(const rdcrash_async_cfe_entry* entry) {
    return entry->stack_adjust;
}

std::uint32_t rdcrash_async_cfe_entry_return_address_register(const rdcrash_async_cfe_entry* entry) {
    return entry->return_address_register;
}

std::uint32_t rdcrash_async_cfe_entry_register_count(const rdcrash_async_cfe_entry* entry) {
    return entry->register_count;
}

// `destination` needs room for register_count values, at most CFE_SAVED_REGISTER_MAX.
void rdcrash_async_cfe_entry_register_list(const rdcrash_async_cfe_entry* entry, std::uint32_t* destination) {
    rdcrash_async_memcpy(destination, entry->register_list, entry->register_count * sizeof *destination);
}

void rdcrash_async_cfe_entry_free(rdcrash_async_cfe_entry*) {}

// Works out the caller's sp, pc and the address of the first saved slot by frame kind, then
// restores the saved registers in one common loop. An error can leave `caller` partly filled.
rdcrash_error_t rdcrash_async_cfe_entry_apply(rdcrash_task_t task, std::uint64_t function_address,
                                              const rdcrash_async_thread_state* current,
                                              const rdcrash_async_cfe_entry* entry,
                                              rdcrash_async_thread_state* caller) {
    // Registers without a saved slot keep the value they have after these two calls. Later inputs
    // are read from `current`, because `caller` has had its volatile registers cleared.
    rdcrash_async_thread_state_copy(caller, current);
    rdcrash_async_thread_state_clear_volatile_regs(caller);
    const std::uint32_t word = rdcrash_async_thread_state_get_greg_size(current);
    const std::uint32_t register_count = rdcrash_async_thread_state_get_reg_count(current);
    // Zeroed first because a 32-bit task fills just the low 4 bytes of the 64-bit value.
    auto read_word = [&](std::uint64_t address, std::uint64_t* value) {
        *value = 0;
        return rdcrash_async_task_memcpy(task, address, 0, value, word);
    };
    std::uint64_t saved_start = 0;
    rdcrash_error_t error = RDCRASH_ERR_NONE;

    switch (entry->type) {
    case CFE_ENTRY_FRAMELESS_IMMEDIATE:
    case CFE_ENTRY_FRAMELESS_INDIRECT: {
        if (!rdcrash_async_thread_state_has_reg(current, RDCRASH_REG_SP)) {
            return RDCRASH_ERR_NOT_FOUND;
        }
        // With sp 0x1000, a size of 40, two saved registers and 8-byte words, the caller's sp is
        // 0x1028, the return address is read at 0x1020 and the saved registers start at 0x1010.
        std::uint64_t stack_size = static_cast<std::uint64_t>(entry->stack_offset);
        if (entry->type == CFE_ENTRY_FRAMELESS_INDIRECT) {
            std::uint32_t operand = 0;
            // The frame is too large for the encoding's size field, so the size is read as a
            // 32-bit operand from the function's own code. This is the one use of
            // `function_address`.
            if ((error = rdcrash_async_task_read_uint32(task, rdcrash_async_byteorder_little_endian(), function_address,
                                                        entry->stack_offset, &operand))
                != RDCRASH_ERR_NONE) {
                return error;
            }
            stack_size = std::uint64_t{operand} + entry->stack_adjust;
        }
        const std::uint64_t sp = rdcrash_async_thread_state_get_reg(current, RDCRASH_REG_SP) + stack_size;
        rdcrash_async_thread_state_set_reg(caller, RDCRASH_REG_SP, sp);
        const std::uint64_t saved_size = std::uint64_t{word} * entry->register_count;
        if (entry->return_address_register == CFE_NO_REGISTER) {
            std::uint64_t return_address = 0;
            if ((error = read_word(sp - word, &return_address)) != RDCRASH_ERR_NONE) {
                return error;
            }
            rdcrash_async_thread_state_set_reg(caller, RDCRASH_REG_PC, return_address);
            saved_start = sp - word - saved_size;
        } else {
            // The index is range-checked before the state is asked about it.
            if (entry->return_address_register >= register_count
                || !rdcrash_async_thread_state_has_reg(current, entry->return_address_register)) {
                return RDCRASH_ERR_NOT_FOUND;
            }
            rdcrash_async_thread_state_set_reg(
                caller, RDCRASH_REG_PC, rdcrash_async_thread_state_get_reg(current, entry->return_address_register));
            // No return address slot lies between the saved registers and the caller's sp here.
            saved_start = sp - saved_size;
        }
        break;
    }
    case CFE_ENTRY_FRAME: {
        if (!rdcrash_async_thread_state_has_reg(current, RDCRASH_REG_FP)) {
            return RDCRASH_ERR_NOT_FOUND;
        }
        const std::uint64_t fp = rdcrash_async_thread_state_get_reg(current, RDCRASH_REG_FP);
        std::uint64_t sp = 0;
        // The caller's sp lies just above the saved frame pointer and return address. With fp
        // 0x2000 and 8-byte words, the caller's fp is read at 0x2000, its pc at 0x2008, and its sp
        // is 0x2010.
        if (!rdcrash_async_address_apply_offset(fp, 2 * word, &sp)) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        std::uint64_t caller_fp = 0;
        std::uint64_t caller_pc = 0;
        if ((error = read_word(fp, &caller_fp)) != RDCRASH_ERR_NONE
            || (error = read_word(fp + word, &caller_pc)) != RDCRASH_ERR_NONE) {
            return error;
        }
        // Stored after both reads succeed, so a bad frame pointer does not leave half a frame in
        // `caller`.
        rdcrash_async_thread_state_set_reg(caller, RDCRASH_REG_SP, sp);
        rdcrash_async_thread_state_set_reg(caller, RDCRASH_REG_FP, caller_fp);
        rdcrash_async_thread_state_set_reg(caller, RDCRASH_REG_PC, caller_pc);
        // The offset is zero or negative. Added as an unsigned value it wraps to a subtraction, so
        // -24 moves 24 bytes down.
        saved_start = fp + static_cast<std::uint64_t>(entry->stack_offset);
        break;
    }
    // DWARF entries and entries without unwind information end here.
    default:
        return RDCRASH_ERR_NOT_SUPPORTED;
    }

    for (std::uint32_t slot = 0; slot < entry->register_count; slot++) {
        const std::uint32_t index = entry->register_list[slot];
        // An empty slot restores nothing but still takes up a word, so the address of the next
        // slot moves on.
        if (index == CFE_NO_REGISTER) {
            continue;
        }
        if (index >= register_count) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        std::uint64_t value = 0;
        if ((error = read_word(saved_start + std::uint64_t{slot} * word, &value)) != RDCRASH_ERR_NONE) {
            return error;
        }
        rdcrash_async_thread_state_set_reg(caller, index, value);
    }
    return RDCRASH_ERR_NONE;
}

// Unpacks a mixed-radix number whose digits say which of the still unused register numbers comes
// next. For count 3, permutation 25 splits into 25 / 20 = 1, 5 / 4 = 1 and 1, which selects
// registers 2, 3 and 4.
rdcrash_error_t rdcrash_async_cfe_register_decode(std::uint32_t permutation, std::uint32_t count,
                                                  std::uint32_t* registers) {
    if (count > 6) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    std::uint32_t digits[6] = {};
    switch (count) {
    // Six registers share the divisors of five: once five are chosen the last one is fixed, so its
    // digit stays 0.
    case 6:
    case 5:
        digits[0] = permutation / 120;
        permutation %= 120;
        digits[1] = permutation / 24;
        permutation %= 24;
        digits[2] = permutation / 6;
        permutation %= 6;
        digits[3] = permutation / 2;
        digits[4] = permutation % 2;
        break;
    case 4:
        digits[0] = permutation / 60;
        permutation %= 60;
        digits[1] = permutation / 12;
        permutation %= 12;
        digits[2] = permutation / 3;
        digits[3] = permutation % 3;
        break;
    case 3:
        digits[0] = permutation / 20;
        permutation %= 20;
        digits[1] = permutation / 4;
        digits[2] = permutation % 4;
        break;
    case 2:
        digits[0] = permutation / 5;
        digits[1] = permutation % 5;
        break;
    case 1:
        digits[0] = permutation;
        break;
    default:
        break;
    }
    // Digit d picks the (d + 1)-th number not yet used among 1 to 6; a damaged permutation gives a digit with no
    // such number.
    bool used[7] = {};
    for (std::uint32_t index = 0; index < count; index++) {
        std::uint32_t remaining = digits[index];
        std::uint32_t number = 1;
        for (; number <= 6; number++) {
            if (!used[number]) {
                if (remaining == 0) {
                    break;
                }
                remaining--;
            }
        }
        // For count 1, permutation 9 asks for a tenth number among six and ends here.
        if (number > 6) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        used[number] = true;
        registers[index] = number;
    }
    return RDCRASH_ERR_NONE;
}

// The inverse of rdcrash_async_cfe_register_decode, for distinct numbers from 1 to 6. Each digit
// is the register number less 1 and less the smaller numbers already placed: {2, 3, 4} gives
// digits 1, 1, 1 and 20 + 4 + 1 = 25.
std::uint32_t rdcrash_async_cfe_register_encode(const std::uint32_t* registers, std::uint32_t count) {
    // Row `count` holds the number of ways to fill the places still to come. For three registers
    // the first weight is 5 * 4 = 20, then 4, then 1.
    static constexpr std::uint32_t kWeights[7][6] = {
        {}, {1}, {5, 1}, {20, 4, 1}, {60, 12, 3, 1}, {120, 24, 6, 2, 1}, {120, 24, 6, 2, 1, 0},
    };
    if (count > 6) {
        return 0;
    }
    std::uint32_t permutation = 0;
    for (std::uint32_t index = 0; index < count; index++) {
        std::uint32_t smaller = 0;
        for (std::uint32_t earlier = 0; earlier < index; earlier++) {
            if (registers[earlier] < registers[index]) {
                smaller++;
            }
        }
        permutation += (registers[index] - 1 - smaller) * kWeights[count][index];
    }
    return permutation;
}
