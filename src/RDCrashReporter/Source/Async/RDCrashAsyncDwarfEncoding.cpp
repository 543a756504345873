/*
 * Decodes the call-frame entries (CIEs and FDEs) of a mapped .eh_frame or .debug_frame section and
 * finds the FDE whose range covers a pc. Decoding starts with the length header, then the
 * identifier, then the CIE, whose pointer encoding decides how the FDE's range is read; what is
 * left of each entry is its call-frame instructions. The FDE is found either by walking the
 * section entry by entry or by a binary search of the .eh_frame_hdr table. That search yields only
 * an FDE address, which still has to be decoded and its range compared with the pc. Positions
 * inside an entry count from the entry's address, while the recorded offsets count from the mapped
 * object's base.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfEncoding.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

// RUNS-DURING-CRASH: everything in this file.

namespace rdcrash::async {

namespace {

// `length` counts from `body`, not from the entry's address, so the next entry lies at address +
// body + length. With a 32-bit length of 20 at 0x1000, body is 4 and the next entry starts at
// 0x1018.
struct EntryHeader {
    bool m64;
    std::uint64_t length;
    // Offset (from the entry's address) of the first byte after the length field(s).
    std::uint64_t body;
};

// Reads the length in either DWARF format, and everything after it depends on the result: `body`
// becomes 4 or 12, and `m64` sets the identifier's width. `header` has meaning only when
// RDCRASH_ERR_NONE is returned.
rdcrash_error_t readEntryHeader(const rdcrash_async_mobject* mobj, const rdcrash_async_byteorder* byteorder,
                                std::uint64_t address, EntryHeader* header) {
    std::uint32_t length32 = 0;
    rdcrash_error_t error = rdcrash_async_mobject_read_uint32(mobj, byteorder, address, 0, &length32);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    // All ones is not a length but the mark of the 64-bit format: the real length follows in the
    // next 8 bytes, so the body starts at 4 + 8 = 12.
    if (length32 != 0xFFFFFFFFU) {
        *header = {false, length32, 4};
        return RDCRASH_ERR_NONE;
    }
    std::uint64_t length64 = 0;
    error = rdcrash_async_mobject_read_uint64(mobj, byteorder, address, 4, &length64);
    *header = {true, length64, 12};
    return error;
}

// Reads the identifier field after the length; 4 or 8 bytes wide.
rdcrash_error_t readIdentifier(const rdcrash_async_mobject* mobj, const rdcrash_async_byteorder* byteorder,
                               std::uint64_t address, const EntryHeader& header, std::uint64_t* identifier) {
    // The width follows the entry's own length format, not the machine word: a 64-bit process
    // normally has entries with 4-byte identifiers.
    return rdcrash_async_dwarf_read_uintmax64(mobj, byteorder, address, static_cast<std::int64_t>(header.body),
                                              header.m64 ? 8 : 4, identifier);
}

// The distance of `position` (an offset from the entry's address) beyond the entry body's start, checked against
// the body's length.
rdcrash_error_t remainingLength(const EntryHeader& header, std::uint64_t position, std::uint64_t* remaining) {
    // The subtraction wraps when `position` lies before the body, so `consumed` counts only once
    // the first half of the test has passed. With body 4, length 20 and position 17, 13 bytes are
    // consumed and 7 remain. A position exactly at the end is accepted and leaves 0.
    const std::uint64_t consumed = position - header.body;
    if (position < header.body || consumed > header.length) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    *remaining = header.length - consumed;
    return RDCRASH_ERR_NONE;
}

// The .eh_frame_hdr search copies its header, then single entries, then a window of this size.
constexpr std::uint64_t kHdrHeadBytes = 32;
// Room for 256 entries of 8 bytes or 128 of 16. It must not be smaller than kHdrHeadBytes, because
// the header is copied into the same buffer.
constexpr std::uint64_t kHdrWindowBytes = 2048;

// Turns a place in an entry into an offset from the mapped object's base: with base 0x1000, an
// entry at 0x1040 and offset 4, the result is 0x44.
std::uint64_t sectionOffset(const rdcrash_async_mobject* mobj, std::uint64_t address, std::uint64_t offset) {
    return address - rdcrash_async_mobject_base_address(mobj) + offset;
}

} // namespace

// Decodes the CIE at `address` by moving `at` over its fields in their stored order; several have
// variable length, so none can be read before those ahead of it. `reader` is used for the
// personality pointer alone. After an error `info` may be partly filled and must not be used.
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_cie_info_init(rdcrash_async_dwarf_cie_info* info,
                                                  const rdcrash_async_mobject* mobj,
                                                  const rdcrash_async_byteorder* byteorder,
                                                  const gnu_ehptr_reader<machine_ptr>* reader,
                                                  std::uint64_t address) {
    // Fields that this CIE does not carry keep the zero or false written here, including the has_
    // flags that tell callers which values are real.
    rdcrash_async_memset(info, 0, sizeof *info);
    EntryHeader header{};
    rdcrash_error_t error = readEntryHeader(mobj, byteorder, address, &header);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    info->cie_offset = sectionOffset(mobj, address, header.body);
    info->cie_length = header.length;
    if ((error = readIdentifier(mobj, byteorder, address, header, &info->cie_id)) != RDCRASH_ERR_NONE) {
        return error;
    }
    // .eh_frame marks a CIE with identifier 0 and .debug_frame with all ones in the field's width.
    // The function is not told which section it reads, so it takes both; another value is an FDE's
    // pointer to its CIE.
    const std::uint64_t allOnes = header.m64 ? UINT64_MAX : UINT32_MAX;
    if (info->cie_id != 0 && info->cie_id != allOnes) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    // Past the length and the identifier: 4 + 4 = 8 in the 32-bit format, 12 + 8 = 20 in the
    // 64-bit one.
    std::int64_t at = static_cast<std::int64_t>(header.body + (header.m64 ? 8 : 4));
    if ((error = rdcrash_async_mobject_read_uint8(mobj, address, at++, &info->cie_version)) != RDCRASH_ERR_NONE) {
        return error;
    }
    // The layout of the fields below depends on the version, so an unknown one is refused before
    // more is read.
    if (info->cie_version != 1 && info->cie_version != 3 && info->cie_version != 4) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }

    // The augmentation text: empty, or letters after "z" that say what the augmentation data holds.
    const std::int64_t augmentation = at;
    std::uint8_t letter = 0;
    if ((error = rdcrash_async_mobject_read_uint8(mobj, address, at, &letter)) != RDCRASH_ERR_NONE) {
        return error;
    }
    // Without a leading "z" there is no length for the augmentation data, so the fields after it
    // could not be located. An empty text is fine: it means there is no such data.
    if (letter != 0 && letter != 'z') {
        return RDCRASH_ERR_NOT_SUPPORTED;
    }
    info->has_augmentation = letter == 'z';
    // Stops with `at` on the terminating zero, which the increment below steps over. For "zR"
    // starting at offset 9, the zero is at 11 and the next field at 12. The letters are
    // interpreted later, since their data comes after the alignment factors and the return-address
    // register.
    while (letter != 0) {
        if ((error = rdcrash_async_mobject_read_uint8(mobj, address, ++at, &letter)) != RDCRASH_ERR_NONE) {
            return error;
        }
    }
    at++;

    // Only version 4 stores these two bytes. Reading them for version 1 or 3 would shift each
    // field that follows; there both sizes stay 0.
    if (info->cie_version == 4) {
        if ((error = rdcrash_async_mobject_read_uint8(mobj, address, at++, &info->address_size)) != RDCRASH_ERR_NONE
            || (error = rdcrash_async_mobject_read_uint8(mobj, address, at++, &info->segment_size))
                   != RDCRASH_ERR_NONE) {
            return error;
        }
    }
    // Receives the number of bytes each variable-length read consumed, and is added to `at` before
    // the next read.
    std::uint64_t size = 0;
    if ((error = rdcrash_async_dwarf_read_uleb128(mobj, address, at, &info->code_alignment_factor, &size))
        != RDCRASH_ERR_NONE) {
        return error;
    }
    at += static_cast<std::int64_t>(size);
    if ((error = rdcrash_async_dwarf_read_sleb128(mobj, address, at, &info->data_alignment_factor, &size))
        != RDCRASH_ERR_NONE) {
        return error;
    }
    at += static_cast<std::int64_t>(size);
    if ((error = rdcrash_async_dwarf_read_uleb128(mobj, address, at, &info->return_address_register, &size))
        != RDCRASH_ERR_NONE) {
        return error;
    }
    at += static_cast<std::int64_t>(size);

    if (info->has_augmentation) {
        std::uint64_t data_length = 0;
        if ((error = rdcrash_async_dwarf_read_uleb128(mobj, address, at, &data_length, &size)) != RDCRASH_ERR_NONE) {
            return error;
        }
        at += static_cast<std::int64_t>(size);
        // The data's end is fixed by its stated length, not by the letters understood below, so
        // data of unknown letters can be skipped.
        const std::int64_t data_end = at + static_cast<std::int64_t>(data_length);
        // A coarse bound, which refuses a length greater than the whole entry's. Whether the data
        // really ends inside the entry is settled by remainingLength once `at` has moved to
        // data_end.
        if (data_length > header.length || data_end < at) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        std::int64_t data = at;
        // Two cursors move together: `letter_at` over the text from just after the "z", and `data`
        // over the values, which are stored in the order of their letters. For "zPLR" the
        // personality comes first, then the LSDA encoding, then the pointer encoding.
        for (std::int64_t letter_at = augmentation + 1;; letter_at++) {
            if ((error = rdcrash_async_mobject_read_uint8(mobj, address, letter_at, &letter)) != RDCRASH_ERR_NONE) {
                return error;
            }
            if (letter == 'L') {
                info->has_lsda_encoding = true;
                if ((error = rdcrash_async_mobject_read_uint8(mobj, address, data++, &info->lsda_encoding))
                    != RDCRASH_ERR_NONE) {
                    return error;
                }
            } else if (letter == 'P') {
                std::uint8_t encoding = 0;
                if ((error = rdcrash_async_mobject_read_uint8(mobj, address, data++, &encoding)) != RDCRASH_ERR_NONE) {
                    return error;
                }
                // The personality pointer is stored with an encoding byte of its own, so its size
                // is known only after the read; the letters that follow depend on `data` advancing
                // by exactly that much.
                machine_ptr personality = 0;
                if ((error = reader->read(mobj, address, data, encoding, &personality, &size)) != RDCRASH_ERR_NONE) {
                    return error;
                }
                data += static_cast<std::int64_t>(size);
                info->has_personality_address = true;
                info->personality_address = personality;
            } else if (letter == 'R') {
                info->has_pointer_encoding = true;
                if ((error = rdcrash_async_mobject_read_uint8(mobj, address, data++, &info->pointer_encoding))
                    != RDCRASH_ERR_NONE) {
                    return error;
                }
            } else if (letter == 'S') {
                // This letter has no value in the data, so `data` stays where it is.
                info->signal_frame = true;
            } else {
                // Reached at the text's terminating zero and at an unknown letter alike. The size
                // of an unknown letter's value cannot be known, so the letters after it cannot be
                // matched to their data either.
                break;
            }
        }
        // Continues from the stated end, not from `data`, which may have stopped short of it.
        at = data_end;
    }

    // The CIE has no field for the size of its instructions: they fill the rest of the entry,
    // including any padding at its end.
    std::uint64_t remaining = 0;
    if ((error = remainingLength(header, static_cast<std::uint64_t>(at), &remaining)) != RDCRASH_ERR_NONE) {
        return error;
    }
    info->initial_instructions_offset = sectionOffset(mobj, address, static_cast<std::uint64_t>(at));
    info->initial_instructions_length = remaining;
    return RDCRASH_ERR_NONE;
}

// Finds the CIE that the FDE at `address` belongs to. The identifier field holds the pointer,
// whose meaning depends on the section. In .eh_frame, an FDE at 0x1040 with a 4-byte length has
// its field at 0x1044, so a stored 0x44 leads to 0x1000. The entry must be an FDE; find_fde tests
// the marker before it gets here.
rdcrash_error_t rdcrash_async_dwarf_fde_cie_address(const rdcrash_async_mobject* mobj,
                                                    const rdcrash_async_byteorder* byteorder, std::uint64_t address,
                                                    bool debug_frame, std::uint64_t* cie_address) {
    EntryHeader header{};
    std::uint64_t pointer = 0;
    rdcrash_error_t error = readEntryHeader(mobj, byteorder, address, &header);
    // The identifier is read only after the header succeeded, since its position and width come
    // from the header.
    if (error != RDCRASH_ERR_NONE || (error = readIdentifier(mobj, byteorder, address, header, &pointer))
                                         != RDCRASH_ERR_NONE) {
        return error;
    }
    // In this section the pointer does not depend on where the FDE itself lies. The mapped object
    // must therefore begin at the section's start.
    if (debug_frame) {
        // An offset from the section's start.
        if (static_cast<std::int64_t>(pointer) < 0
            || !rdcrash_async_address_apply_offset(rdcrash_async_mobject_base_address(mobj),
                                                   static_cast<std::int64_t>(pointer), cie_address)) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        return RDCRASH_ERR_NONE;
    }
    // The distance back from the pointer field itself.
    const std::uint64_t field = address + header.body;
    // Refuses an entry address so high that adding the body offset wraps, and a distance that
    // would lead below address 0.
    if (field < address || pointer > field) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    *cie_address = field - pointer;
    return RDCRASH_ERR_NONE;
}

// Locates and decodes the FDE's CIE on each call, then decodes the FDE with it. A caller that
// already holds the decoded CIE can call the _with_cie form directly and save that work.
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_fde_info_init(rdcrash_async_dwarf_fde_info* info,
                                                  const rdcrash_async_mobject* mobj,
                                                  const rdcrash_async_byteorder* byteorder, std::uint64_t address,
                                                  bool debug_frame) {
    std::uint64_t cie_address = 0;
    rdcrash_error_t error = rdcrash_async_dwarf_fde_cie_address(mobj, byteorder, address, debug_frame, &cie_address);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    // Given nothing but the byte order; no base such as the data base of hdrReader is set on it.
    const gnu_ehptr_reader<machine_ptr> reader(byteorder);
    rdcrash_async_dwarf_cie_info cie{};
    if ((error = rdcrash_async_dwarf_cie_info_init(&cie, mobj, byteorder, &reader, cie_address)) != RDCRASH_ERR_NONE) {
        return error;
    }
    return rdcrash_async_dwarf_fde_info_init_with_cie<machine_ptr>(info, mobj, byteorder, address, debug_frame, &cie);
}

// Decodes the FDE's pc range and locates its instructions. `cie` must be the decoded CIE this FDE
// points to: its pointer encoding decides how the range is read, and its augmentation flag whether
// a data block precedes the instructions. After an error `info` must not be used.
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_fde_info_init_with_cie(rdcrash_async_dwarf_fde_info* info,
                                                           const rdcrash_async_mobject* mobj,
                                                           const rdcrash_async_byteorder* byteorder,
                                                           std::uint64_t address, bool debug_frame,
                                                           const rdcrash_async_dwarf_cie_info* cie) {
    rdcrash_async_memset(info, 0, sizeof *info);
    EntryHeader header{};
    std::uint64_t cie_address = 0;
    rdcrash_error_t error = readEntryHeader(mobj, byteorder, address, &header);
    if (error != RDCRASH_ERR_NONE
        || (error = rdcrash_async_dwarf_fde_cie_address(mobj, byteorder, address, debug_frame, &cie_address))
               != RDCRASH_ERR_NONE) {
        return error;
    }
    // The two offsets refer to different places: cie_offset is the start of the CIE entry, with
    // its length field, while fde_offset is the first byte after the FDE's length.
    info->cie_offset = cie_address - rdcrash_async_mobject_base_address(mobj);
    info->fde_offset = sectionOffset(mobj, address, header.body);
    info->fde_length = header.length;

    // A CIE without an "R" letter says nothing about the encoding, and its addresses are then
    // plain machine words.
    const std::uint8_t encoding =
        cie->has_augmentation && cie->has_pointer_encoding ? cie->pointer_encoding : std::uint8_t{DW_EH_PE_absptr};
    const gnu_ehptr_reader<machine_ptr> reader(byteorder);
    std::int64_t at = static_cast<std::int64_t>(header.body + (header.m64 ? 8 : 4));
    machine_ptr start = 0;
    machine_ptr range = 0;
    std::uint64_t size = 0;
    if ((error = reader.read(mobj, address, at, encoding, &start, &size)) != RDCRASH_ERR_NONE) {
        return error;
    }
    at += static_cast<std::int64_t>(size);
    // The range is a length, not an address, so only the low four bits, the value's format, apply.
    // With the upper bits kept, a pc-relative encoding would add the field's address to it: 0x1B
    // (pc-relative, signed 4 bytes) becomes 0x0B.
    if ((error = reader.read(mobj, address, at, encoding & 0x0F, &range, &size)) != RDCRASH_ERR_NONE) {
        return error;
    }
    at += static_cast<std::int64_t>(size);
    // Cast to the machine word so that a range running past the address space shows as a wrap: for
    // 32 bits, 0xFFFFF000 + 0x2000 gives 0x1000, below the start, and is refused. A range of 0 is
    // accepted, but contains no pc.
    const machine_ptr end = static_cast<machine_ptr>(start + range);
    if (end < start) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    info->pc_start = start;
    info->pc_end = end;

    // The FDE has such a block exactly when its CIE's augmentation text starts with "z". Its
    // contents are not needed here and are skipped by length; without the skip they would be run
    // as instructions.
    if (cie->has_augmentation) {
        std::uint64_t data_length = 0;
        if ((error = rdcrash_async_dwarf_read_uleb128(mobj, address, at, &data_length, &size)) != RDCRASH_ERR_NONE) {
            return error;
        }
        // Keeps the addition below small. The exact test against the entry's end is again left to
        // remainingLength.
        if (data_length > header.length) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        at += static_cast<std::int64_t>(size + data_length);
    }
    std::uint64_t remaining = 0;
    if ((error = remainingLength(header, static_cast<std::uint64_t>(at), &remaining)) != RDCRASH_ERR_NONE) {
        return error;
    }
    info->instructions_offset = sectionOffset(mobj, address, static_cast<std::uint64_t>(at));
    info->instructions_length = remaining;
    return RDCRASH_ERR_NONE;
}

// Keeps the pointers and reads nothing, so `mobj` and `byteorder` must live as long as the reader
// is used. Must come before find_fde, which works on what is stored here.
template <typename machine_ptr>
rdcrash_error_t dwarf_frame_reader<machine_ptr>::init(const rdcrash_async_mobject* mobj,
                                                      const rdcrash_async_byteorder* byteorder, bool m64,
                                                      bool debug_frame) {
    m_mobj = mobj;
    m_byteorder = byteorder;
    m_m64 = m64;
    m_debug_frame = debug_frame;
    return RDCRASH_ERR_NONE;
}

// Walks the entries from `offset` on and stops at the first FDE that covers `pc`. `result` serves
// as working space for each FDE met, so it holds the answer only when RDCRASH_ERR_NONE is
// returned. The cost grows with the number of entries, and each FDE passed has its CIE decoded
// again.
template <typename machine_ptr>
rdcrash_error_t dwarf_frame_reader<machine_ptr>::find_fde(std::uint64_t offset, machine_ptr pc,
                                                          rdcrash_async_dwarf_fde_info* result) const {
    const std::uint64_t base = rdcrash_async_mobject_base_address(m_mobj);
    const std::uint64_t section_end = base + rdcrash_async_mobject_length(m_mobj);
    std::uint64_t entry = 0;
    // `offset` must fit a signed value because it is applied as one. It must also be the start of
    // an entry, as the walk has no means of finding a boundary from the middle of one.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)
        || !rdcrash_async_address_apply_offset(base, static_cast<std::int64_t>(offset), &entry)
        || entry >= section_end) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    while (entry < section_end) {
        EntryHeader header{};
        if (readEntryHeader(m_mobj, m_byteorder, entry, &header) != RDCRASH_ERR_NONE) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        // A zero length is the terminator of .eh_frame, not an entry; there is no identifier
        // behind it to read.
        if (header.length == 0) {
            return RDCRASH_ERR_NOT_FOUND;
        }
        std::uint64_t next = 0;
        // The comparison is arranged so that body + length cannot exceed INT64_MAX in the cast
        // below. As the body is at least 4, `next` is past `entry` and the walk moves forward on
        // each turn.
        if (header.length > static_cast<std::uint64_t>(INT64_MAX) - header.body
            || !rdcrash_async_address_apply_offset(entry, static_cast<std::int64_t>(header.body + header.length),
                                                   &next)) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        std::uint64_t identifier = 0;
        if (readIdentifier(m_mobj, m_byteorder, entry, header, &identifier) != RDCRASH_ERR_NONE) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        // The marker is as wide as the identifier it is compared with; a 32-bit .debug_frame CIE
        // would not match the 64-bit all ones.
        const std::uint64_t cie_marker = m_debug_frame ? (header.m64 ? UINT64_MAX : UINT32_MAX) : 0;
        if (identifier != cie_marker) {
            const rdcrash_error_t error =
                rdcrash_async_dwarf_fde_info_init<machine_ptr>(result, m_mobj, m_byteorder, entry, m_debug_frame);
            // An FDE that cannot be decoded ends the walk with its error, even if a later one
            // might cover the pc.
            if (error != RDCRASH_ERR_NONE) {
                return error;
            }
            // The end is exclusive: a pc equal to pc_end belongs to whatever follows.
            if (result->pc_start <= pc && pc < result->pc_end) {
                return RDCRASH_ERR_NONE;
            }
        }
        entry = next;
    }
    return RDCRASH_ERR_NOT_FOUND;
}

namespace {

// The .eh_frame_hdr fields a search needs, read from a copy of the header.
template <typename machine_ptr>
struct HdrTable {
    // The base of datarel entries (the header's address) and the byte order they are stored in.
    machine_ptr data_base = 0;
    const rdcrash_async_byteorder* byteorder = nullptr;
    // Where the header says .eh_frame begins. The searches do not need it; the extent computation
    // takes it as its lower starting point.
    machine_ptr eh_frame = 0;
    std::uint8_t encoding = 0;
    // Size of a whole entry, a start and an FDE address of equal width, so the second value lies
    // at entry_size / 2.
    std::uint64_t entry_size = 0;
    // Task address of the first entry, just past the header's variable-length fields.
    std::uint64_t address = 0;
    std::uint64_t count = 0;
};

// RDCRASH_ERR_NOT_FOUND for a header whose table cannot be binary-searched.
template <typename machine_ptr>
rdcrash_error_t readHdrTable(const rdcrash_async_mobject* copy, std::uint64_t hdr_address, std::uint64_t hdr_size,
                             const rdcrash_async_byteorder* byteorder, const gnu_ehptr_reader<machine_ptr>& reader,
                             HdrTable<machine_ptr>* table) {
    table->data_base = static_cast<machine_ptr>(hdr_address);
    table->byteorder = byteorder;
    std::uint8_t version = 0;
    std::uint8_t frame_encoding = 0;
    std::uint8_t count_encoding = 0;
    if (hdr_size < 4 || rdcrash_async_mobject_read_uint8(copy, hdr_address, 0, &version) != RDCRASH_ERR_NONE
        || version != 1) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // These three results can go unchecked: the header has at least 4 bytes, and both kinds of
    // caller pass a copy that begins with them.
    rdcrash_async_mobject_read_uint8(copy, hdr_address, 1, &frame_encoding);
    rdcrash_async_mobject_read_uint8(copy, hdr_address, 2, &count_encoding);
    rdcrash_async_mobject_read_uint8(copy, hdr_address, 3, &table->encoding);
    machine_ptr count = 0;
    std::uint64_t size = 0;
    std::int64_t at = 4;
    if (reader.read(copy, hdr_address, at, frame_encoding, &table->eh_frame, &size) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    at += static_cast<std::int64_t>(size);
    if (reader.read(copy, hdr_address, at, count_encoding, &count, &size) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    at += static_cast<std::int64_t>(size);

    // A binary search needs entries of a fixed size.
    switch (table->encoding & 0x0F) {
    // Each size covers two values, so a 2-byte format makes 4-byte entries. Formats with no fixed
    // width of their own, the LEB128 ones and absptr, end in the default case.
    case DW_EH_PE_udata2:
    case DW_EH_PE_sdata2:
        table->entry_size = 4;
        break;
    case DW_EH_PE_udata4:
    case DW_EH_PE_sdata4:
        table->entry_size = 8;
        break;
    case DW_EH_PE_udata8:
    case DW_EH_PE_sdata8:
        table->entry_size = 16;
        break;
    default:
        return RDCRASH_ERR_NOT_FOUND;
    }
    // `hdr_size` is the size of the real header, of which `copy` may hold only the first bytes, so
    // the count is measured against it. Dividing avoids the overflow that count * entry_size could
    // have: with 2060 bytes and entries from offset 12, up to 2048 / 8 = 256 entries of 8 bytes
    // are accepted.
    if (count == 0 || count > (hdr_size - static_cast<std::uint64_t>(at)) / table->entry_size) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    table->address = hdr_address + static_cast<std::uint64_t>(at);
    table->count = count;
    return RDCRASH_ERR_NONE;
}

// The FDE of the greatest start at or below `pc` among `count` entries; `read(index, half, value)` gives an
// entry's start (half 0) or its FDE's address (half 1).
template <typename machine_ptr, typename ReadEntry>
rdcrash_error_t searchEntries(std::uint64_t count, machine_ptr pc, const ReadEntry& read,
                              std::uint64_t* fde_address) {
    // The entries must be sorted by start and `count` at least 1. `last` is either `count` or an
    // entry that starts above pc; `first` is either 0 or one that starts at or below it. For
    // starts 0x10, 0x20, 0x30 and pc 0x25, the probe of 1 moves `first` to 1, the probe of 2 moves
    // `last` to 2, and entry 1 is the answer.
    std::uint64_t first = 0;
    std::uint64_t last = count;
    while (last - first > 1) {
        const std::uint64_t mid = first + (last - first) / 2;
        machine_ptr start = 0;
        if (!read(mid, 0, &start)) {
            return RDCRASH_ERR_NOT_FOUND;
        }
        (start <= pc ? first : last) = mid;
    }
    // The loop may never have looked at entry 0, so the start is compared once more; this is what
    // turns away a pc below the whole table.
    machine_ptr start = 0;
    machine_ptr fde = 0;
    if (!read(first, 0, &start) || start > pc || !read(first, 1, &fde)) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    *fde_address = fde;
    // The table holds no ends, so a pc in a gap behind the last matching function also gets that
    // function's FDE. Whether it is covered shows only when the FDE's pc_end is compared.
    return RDCRASH_ERR_NONE;
}

// The FDE of the greatest start at or below `pc` among the `count` entries that `copy` holds from `window` on.
template <typename machine_ptr>
rdcrash_error_t searchWindow(const rdcrash_async_mobject* copy, std::uint64_t window, std::uint64_t count,
                             const HdrTable<machine_ptr>& table, const gnu_ehptr_reader<machine_ptr>& reader,
                             machine_ptr pc, std::uint64_t* fde_address) {
    // The table that linkers write holds signed 32-bit offsets from the header: it is searched in place, after one
    // bounds check of the whole window, rather than through the general pointer reader at every probe.
    if (table.encoding == (DW_EH_PE_datarel | DW_EH_PE_sdata4)) {
        // The product cannot overflow, as readHdrTable accepted no more entries than fit in the
        // header.
        const auto* entries =
            static_cast<const std::uint8_t*>(rdcrash_async_mobject_remap_address(copy, window, 0, count * 8));
        if (entries == nullptr) {
            return RDCRASH_ERR_NOT_FOUND;
        }
        // The order is told by the pointer's identity, so a table counts as swapped only when the
        // caller passed this very object.
        const bool swapped = table.byteorder == &rdcrash_async_byteorder_swapped;
        const auto read = [&](std::uint64_t index, std::uint64_t half, machine_ptr* value) {
            std::uint32_t stored = 0;
            // Copied bytewise because the entries need not be aligned for a 32-bit load.
            __builtin_memcpy(&stored, entries + index * 8 + half * 4, sizeof stored);
            // Made signed before it is widened to the machine word, so that code below the header
            // gets the right address: with the header at 0x5000, a stored 0xFFFFF000 is -0x1000
            // and gives 0x4000.
            const auto offset = static_cast<std::int32_t>(swapped ? __builtin_bswap32(stored) : stored);
            *value = static_cast<machine_ptr>(table.data_base + static_cast<machine_ptr>(offset));
            return true;
        };
        return searchEntries(count, pc, read, fde_address);
    }
    // For the other encodings each value goes through the pointer reader, whose failure ends the
    // search as not found.
    const auto read = [&](std::uint64_t index, std::uint64_t half, machine_ptr* value) {
        std::uint64_t size = 0;
        const auto offset = static_cast<std::int64_t>(index * table.entry_size + half * (table.entry_size / 2));
        return reader.read(copy, window, offset, table.encoding, value, &size) == RDCRASH_ERR_NONE;
    };
    return searchEntries(count, pc, read, fde_address);
}

// The table's entries are relative to the header's start.
template <typename machine_ptr>
gnu_ehptr_reader<machine_ptr> hdrReader(const rdcrash_async_byteorder* byteorder, std::uint64_t hdr_address) {
    gnu_ehptr_reader<machine_ptr> reader(byteorder);
    reader.set_data_base(static_cast<machine_ptr>(hdr_address));
    return reader;
}

} // namespace

// Searches a table that lies in `task` without copying it whole. Single entries are read to halve
// the range until the rest fits the buffer, then that rest is copied once and searched. For
// 100,000 entries of 8 bytes this takes the header, 9 probes and one window, 11 copies in all.
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_eh_frame_hdr_find_fde(rdcrash_task_t task, std::uint64_t hdr_address,
                                                          std::uint64_t hdr_size,
                                                          const rdcrash_async_byteorder* byteorder, machine_ptr pc,
                                                          std::uint64_t* fde_address) {
    // Copies go to the stack: the header first, then single probes, then the window the search ends in.
    std::uint8_t buffer[kHdrWindowBytes];
    rdcrash_async_mobject copy{};
    // A small header can be shorter than the usual first copy, and reading past its end might
    // fail.
    const std::uint64_t head = hdr_size < kHdrHeadBytes ? hdr_size : kHdrHeadBytes;
    const gnu_ehptr_reader<machine_ptr> reader = hdrReader<machine_ptr>(byteorder, hdr_address);
    // Keeps decoded values and no pointer into `buffer`, because each later copy overwrites the
    // header bytes there.
    HdrTable<machine_ptr> table;
    if (head < 4 || rdcrash_async_mobject_init_in_buffer(&copy, task, hdr_address, head, buffer, true) != RDCRASH_ERR_NONE
        || readHdrTable(&copy, hdr_address, hdr_size, byteorder, reader, &table) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // Invariant: the answer, when there is one, lies in [low, high).
    std::uint64_t low = 0;
    std::uint64_t high = table.count;
    std::uint64_t size = 0;
    // Compared in entries, not bytes: 256 for entries of 8 bytes. Since only ranges larger than
    // that are halved, neither half can be empty.
    while (high - low > sizeof buffer / table.entry_size) {
        const std::uint64_t mid = low + (high - low) / 2;
        const std::uint64_t probe = table.address + mid * table.entry_size;
        machine_ptr start = 0;
        // The copy keeps the entry's task address as its base, so the entry is read at offset 0
        // from `probe`. A probe that cannot be read ends the search, as the side to continue on is
        // then unknown.
        if (rdcrash_async_mobject_init_in_buffer(&copy, task, probe, table.entry_size, buffer, true) != RDCRASH_ERR_NONE
            || reader.read(&copy, probe, 0, table.encoding, &start, &size) != RDCRASH_ERR_NONE) {
            return RDCRASH_ERR_NOT_FOUND;
        }
        (start <= pc ? low : high) = mid;
    }
    // Starts at `low` itself, which may be the answer: it is either entry 0 or the last probed
    // entry that starts at or below pc.
    const std::uint64_t window = table.address + low * table.entry_size;
    if (rdcrash_async_mobject_init_in_buffer(&copy, task, window, (high - low) * table.entry_size, buffer, true)
        != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    return searchWindow(&copy, window, high - low, table, reader, pc, fde_address);
}

// The same search for a header that is already mapped whole. No narrowing is needed, so the full
// table is the window and nothing is read from a task.
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_eh_frame_hdr_find_fde_in_copy(const rdcrash_async_mobject* hdr,
                                                                  const rdcrash_async_byteorder* byteorder,
                                                                  machine_ptr pc, std::uint64_t* fde_address) {
    const std::uint64_t hdr_address = rdcrash_async_mobject_base_address(hdr);
    const gnu_ehptr_reader<machine_ptr> reader = hdrReader<machine_ptr>(byteorder, hdr_address);
    HdrTable<machine_ptr> table;
    if (readHdrTable(hdr, hdr_address, rdcrash_async_mobject_length(hdr), byteorder, reader, &table) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    return searchWindow(hdr, table.address, table.count, table, reader, pc, fde_address);
}

// Reports the span of .eh_frame that the table refers to. All entries are read because they are
// ordered by function start, which says nothing about the order of their FDEs. `last_fde` is where
// the last FDE starts, so its own length must be added to reach the end of the span.
template <typename machine_ptr>
rdcrash_error_t rdcrash_nasync_dwarf_eh_frame_hdr_extent(const rdcrash_async_mobject* hdr,
                                                         const rdcrash_async_byteorder* byteorder,
                                                         std::uint64_t* first, std::uint64_t* last_fde) {
    const std::uint64_t hdr_address = rdcrash_async_mobject_base_address(hdr);
    const gnu_ehptr_reader<machine_ptr> reader = hdrReader<machine_ptr>(byteorder, hdr_address);
    HdrTable<machine_ptr> table;
    if (readHdrTable(hdr, hdr_address, rdcrash_async_mobject_length(hdr), byteorder, reader, &table) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // Starting from the section's address keeps the CIEs that precede the first FDE inside the
    // span.
    std::uint64_t lowest = table.eh_frame;
    std::uint64_t highest = 0;
    std::uint64_t size = 0;
    // Runs at least once, since readHdrTable refuses an empty table; `highest` is thus taken from
    // a real entry.
    for (std::uint64_t index = 0; index < table.count; index++) {
        machine_ptr fde = 0;
        if (reader.read(hdr, table.address,
                        static_cast<std::int64_t>(index * table.entry_size + table.entry_size / 2), table.encoding,
                        &fde, &size)
            != RDCRASH_ERR_NONE) {
            return RDCRASH_ERR_NOT_FOUND;
        }
        lowest = fde < lowest ? fde : lowest;
        highest = fde > highest ? fde : highest;
    }
    *first = lowest;
    *last_fde = highest;
    return RDCRASH_ERR_NONE;
}

// The template bodies are visible only in this source file, so each one used elsewhere must be
// instantiated here for both word sizes. One that is left out compiles in its callers but fails to
// link.
#define RDCRASH_DWARF_ENCODING_INSTANTIATE(machine_ptr)                                                               \
    template rdcrash_error_t rdcrash_async_dwarf_cie_info_init<machine_ptr>(                                          \
        rdcrash_async_dwarf_cie_info*, const rdcrash_async_mobject*, const rdcrash_async_byteorder*,                  \
        const gnu_ehptr_reader<machine_ptr>*, std::uint64_t);                                                         \
    template rdcrash_error_t rdcrash_async_dwarf_fde_info_init<machine_ptr>(                                          \
        rdcrash_async_dwarf_fde_info*, const rdcrash_async_mobject*, const rdcrash_async_byteorder*, std::uint64_t,   \
        bool);                                                                                                        \
    template rdcrash_error_t rdcrash_async_dwarf_fde_info_init_with_cie<machine_ptr>(                                 \
        rdcrash_async_dwarf_fde_info*, const rdcrash_async_mobject*, const rdcrash_async_byteorder*, std::uint64_t,   \
        bool, const rdcrash_async_dwarf_cie_info*);                                                                   \
    template class dwarf_frame_reader<machine_ptr>;                                                                   \
    template rdcrash_error_t rdcrash_async_dwarf_eh_frame_hdr_find_fde<machine_ptr>(                                  \
        rdcrash_task_t, std::uint64_t, std::uint64_t, const rdcrash_async_byteorder*, machine_ptr, std::uint64_t*);   \
    template rdcrash_error_t rdcrash_async_dwarf_eh_frame_hdr_find_fde_in_copy<machine_ptr>(                          \
        const rdcrash_async_mobject*, const rdcrash_async_byteorder*, machine_ptr, std::uint64_t*);                   \
    template rdcrash_error_t rdcrash_nasync_dwarf_eh_frame_hdr_extent<machine_ptr>(                                   \
        const rdcrash_async_mobject*, const rdcrash_async_byteorder*, std::uint64_t*, std::uint64_t*);

RDCRASH_DWARF_ENCODING_INSTANTIATE(std::uint32_t)
RDCRASH_DWARF_ENCODING_INSTANTIATE(std::uint64_t)

} // namespace rdcrash::async

// Counted from the mapped object's base. With the length below it gives the range to pass to
// dwarf_cfa_state::eval_program, and a CIE's range is run before that of its FDE.
std::uint64_t rdcrash_async_dwarf_cie_info_initial_instructions_offset(const rdcrash_async_dwarf_cie_info* info) {
    return info->initial_instructions_offset;
}

std::uint64_t rdcrash_async_dwarf_cie_info_initial_instructions_length(const rdcrash_async_dwarf_cie_info* info) {
    return info->initial_instructions_length;
}

// Counted from the mapped object's base like the CIE's, and already past the FDE's augmentation
// data.
std::uint64_t rdcrash_async_dwarf_fde_info_instructions_offset(const rdcrash_async_dwarf_fde_info* info) {
    return info->instructions_offset;
}

std::uint64_t rdcrash_async_dwarf_fde_info_instructions_length(const rdcrash_async_dwarf_fde_info* info) {
    return info->instructions_length;
}

// Nothing to release: the init functions above fill the caller's structure with plain values and
// take no resource.
void rdcrash_async_dwarf_cie_info_free(rdcrash_async_dwarf_cie_info*) {}

void rdcrash_async_dwarf_fde_info_free(rdcrash_async_dwarf_fde_info*) {}
