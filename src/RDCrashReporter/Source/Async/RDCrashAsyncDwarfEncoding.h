#pragma once

// DWARF call-frame information entries: the common information entry (CIE), the frame description entry (FDE)
// that covers an address, and the two ways of finding it: a linear walk of a mapped __eh_frame or __debug_frame
// section, and the binary-search table of an ELF image's .eh_frame_hdr. Offsets are counted from the start of the
// memory object the entry is read from. Each template exists for a 32-bit and a 64-bit machine word.
// RUNS-DURING-CRASH: every function here; nothing is allocated.

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfPrimitives.h"

#include <cstdint>

struct rdcrash_async_dwarf_cie_info {
    // Offset of the first byte after the length field(s).
    std::uint64_t cie_offset;
    std::uint64_t cie_length;
    std::uint64_t cie_id;
    std::uint8_t cie_version;
    std::uint8_t address_size;
    std::uint8_t segment_size;
    std::uint64_t code_alignment_factor;
    std::int64_t data_alignment_factor;
    std::uint64_t return_address_register;
    // The augmentation text starts with "z".
    bool has_augmentation;
    bool has_lsda_encoding;
    std::uint8_t lsda_encoding;
    bool has_personality_address;
    std::uint64_t personality_address;
    bool has_pointer_encoding;
    std::uint8_t pointer_encoding;
    bool signal_frame;
    std::uint64_t initial_instructions_offset;
    std::uint64_t initial_instructions_length;
};

struct rdcrash_async_dwarf_fde_info {
    std::uint64_t fde_offset;
    std::uint64_t fde_length;
    // Offset of the CIE's first byte, counted like the other offsets. An FDE read from a copy of itself alone has its
    // CIE outside the copy: the offset then wraps, and the copy's base address plus the offset is still the CIE's.
    std::uint64_t cie_offset;
    std::uint64_t pc_start;
    std::uint64_t pc_end;
    std::uint64_t instructions_offset;
    std::uint64_t instructions_length;
};

namespace rdcrash::async {

template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_cie_info_init(rdcrash_async_dwarf_cie_info* info,
                                                  const rdcrash_async_mobject* mobj,
                                                  const rdcrash_async_byteorder* byteorder,
                                                  const gnu_ehptr_reader<machine_ptr>* reader,
                                                  std::uint64_t address);

// The task address of the CIE an FDE refers to.
rdcrash_error_t rdcrash_async_dwarf_fde_cie_address(const rdcrash_async_mobject* mobj,
                                                    const rdcrash_async_byteorder* byteorder, std::uint64_t address,
                                                    bool debug_frame, std::uint64_t* cie_address);

// Parses the FDE at `address` and its CIE, both read from `mobj`.
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_fde_info_init(rdcrash_async_dwarf_fde_info* info,
                                                  const rdcrash_async_mobject* mobj,
                                                  const rdcrash_async_byteorder* byteorder, std::uint64_t address,
                                                  bool debug_frame);
// Parses the FDE at `address` whose CIE was already parsed (from wherever it lies).
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_fde_info_init_with_cie(rdcrash_async_dwarf_fde_info* info,
                                                           const rdcrash_async_mobject* mobj,
                                                           const rdcrash_async_byteorder* byteorder,
                                                           std::uint64_t address, bool debug_frame,
                                                           const rdcrash_async_dwarf_cie_info* cie);

// Walks a mapped __eh_frame (or __debug_frame) section for the FDE covering a pc.
template <typename machine_ptr>
class dwarf_frame_reader {
public:
    rdcrash_error_t init(const rdcrash_async_mobject* mobj, const rdcrash_async_byteorder* byteorder, bool m64,
                         bool debug_frame);
    rdcrash_error_t find_fde(std::uint64_t offset, machine_ptr pc, rdcrash_async_dwarf_fde_info* result) const;

private:
    const rdcrash_async_mobject* m_mobj = nullptr;
    const rdcrash_async_byteorder* m_byteorder = nullptr;
    bool m_m64 = false;
    bool m_debug_frame = false;
};

// The task address of the FDE that the .eh_frame_hdr table at [hdr_address, + hdr_size) lists for the greatest
// start at or below `pc`. RDCRASH_ERR_NOT_FOUND below the first start or for a table that cannot be searched; the
// caller still checks the FDE's own range. The table is searched through small copies on the stack, never mapped
// whole: a few reads instead of a copy of tens of kilobytes for every frame.
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_eh_frame_hdr_find_fde(rdcrash_task_t task, std::uint64_t hdr_address,
                                                          std::uint64_t hdr_size,
                                                          const rdcrash_async_byteorder* byteorder, machine_ptr pc,
                                                          std::uint64_t* fde_address);

// The same search in a private copy of the whole .eh_frame_hdr: plain bounds-checked loads, no read of the task.
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_eh_frame_hdr_find_fde_in_copy(const rdcrash_async_mobject* hdr,
                                                                  const rdcrash_async_byteorder* byteorder,
                                                                  machine_ptr pc, std::uint64_t* fde_address);

// Where the entries the table of a copied .eh_frame_hdr lists lie: the lower of .eh_frame's start and the first
// FDE, and the last FDE's address. Walks the whole table; set-up only, never while crashing.
template <typename machine_ptr>
rdcrash_error_t rdcrash_nasync_dwarf_eh_frame_hdr_extent(const rdcrash_async_mobject* hdr,
                                                         const rdcrash_async_byteorder* byteorder,
                                                         std::uint64_t* first, std::uint64_t* last_fde);

} // namespace rdcrash::async

// Where the call-frame instructions of an entry lie: an offset counted like the entries' other offsets, and a length.
std::uint64_t rdcrash_async_dwarf_cie_info_initial_instructions_offset(const rdcrash_async_dwarf_cie_info* info);
std::uint64_t rdcrash_async_dwarf_cie_info_initial_instructions_length(const rdcrash_async_dwarf_cie_info* info);
std::uint64_t rdcrash_async_dwarf_fde_info_instructions_offset(const rdcrash_async_dwarf_fde_info* info);
std::uint64_t rdcrash_async_dwarf_fde_info_instructions_length(const rdcrash_async_dwarf_fde_info* info);

void rdcrash_async_dwarf_cie_info_free(rdcrash_async_dwarf_cie_info* info);
void rdcrash_async_dwarf_fde_info_free(rdcrash_async_dwarf_fde_info* info);
