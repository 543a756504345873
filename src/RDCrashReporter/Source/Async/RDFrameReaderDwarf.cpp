#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfCFAState.h"
#include "RDCrashReporter/Source/Async/RDFrameReaderDwarfRow.h"
#include "RDCrashReporter/Source/Async/RDFrameReaderSupport.h"

// RUNS-DURING-CRASH: everything in this file but rdcrash_async_dwarf_local_row_at, which reads in place.

using namespace rdcrash::async;

namespace {

// Most entries are short; those that fit are copied to the stack, the rest mapped.
constexpr std::uint64_t kEntryBuffer = 512;

// The length of the CIE or FDE at `address`, its length fields included; an entry of over 4 GiB is refused.
rdcrash_error_t entryTotalLength(const rdcrash_async_mobject* mobj, const rdcrash_async_byteorder* byteorder,
                                 std::uint64_t address, std::uint64_t* total) {
    std::uint32_t length32 = 0;
    rdcrash_error_t error = rdcrash_async_mobject_read_uint32(mobj, byteorder, address, 0, &length32);
    if (error != RDCRASH_ERR_NONE || length32 != 0xFFFFFFFFU) {
        *total = std::uint64_t{length32} + 4;
        return error;
    }
    std::uint64_t length64 = 0;
    if ((error = rdcrash_async_mobject_read_uint64(mobj, byteorder, address, 4, &length64)) != RDCRASH_ERR_NONE) {
        return error;
    }
    if (length64 > UINT32_MAX) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    *total = length64 + 12;
    return RDCRASH_ERR_NONE;
}

// A memory object over one CIE or FDE, found at `address` in the task.
class EntryCopy {
public:
    EntryCopy() = default;
    EntryCopy(const EntryCopy&) = delete;
    EntryCopy& operator=(const EntryCopy&) = delete;
    ~EntryCopy() {
        if (m_ready) {
            rdcrash_async_mobject_free(&m_mobj);
        }
    }

    // One read of what may hold the whole entry; an entry longer than the buffer is mapped instead.
    rdcrash_error_t init(rdcrash_task_t task, const rdcrash_async_byteorder* byteorder, std::uint64_t address) {
        rdcrash_error_t error = rdcrash_async_mobject_init_in_buffer(&m_mobj, task, address, sizeof m_buffer,
                                                                     m_buffer, false);
        if (error != RDCRASH_ERR_NONE) {
            return error;
        }
        m_ready = true;
        std::uint64_t total = 0;
        if ((error = entryTotalLength(&m_mobj, byteorder, address, &total)) != RDCRASH_ERR_NONE) {
            return error;
        }
        if (total <= rdcrash_async_mobject_length(&m_mobj)) {
            return RDCRASH_ERR_NONE;
        }
        rdcrash_async_mobject_free(&m_mobj);
        m_ready = false;
        error = rdcrash_async_mobject_init(&m_mobj, task, address, total, true);
        m_ready = error == RDCRASH_ERR_NONE;
        return error;
    }

    const rdcrash_async_mobject* mobj() const { return &m_mobj; }

private:
    rdcrash_async_mobject m_mobj{};
    bool m_ready = false;
    std::uint8_t m_buffer[kEntryBuffer];
};

// The entries that describe a pc: its FDE and that FDE's CIE, each with the memory object it was read from.
struct FrameEntries {
    const rdcrash_async_mobject* fde_mobj;
    const rdcrash_async_mobject* cie_mobj;
    rdcrash_async_dwarf_fde_info fde;
    rdcrash_async_dwarf_cie_info cie;
};

// The caller's frame from an evaluated row.
template <typename machine_ptr>
rdframe_status_t applyRow(rdcrash_task_t task, const rdcrash_async_byteorder* byteorder,
                          const dwarf_cfa_state<machine_ptr>& state, const rdcrash_async_dwarf_cie_info& cie,
                          const rdframe_stackframe_t* current, rdframe_stackframe_t* next) {
    rdcrash_async_stack_window* stack = current->cache != nullptr ? &current->cache->stack : nullptr;
    if (state.apply_state(task, &cie, &current->thread_state, byteorder, &next->thread_state, stack)
        != RDCRASH_ERR_NONE) {
        return RDFRAME_NO_FRAME;
    }
    // The frame a signal interrupted resumes at its pc, which is no return address.
    next->pc_is_return_address = !cie.signal_frame;
    return RDFRAME_OK;
}

// Runs the CIE's initial instructions, then the FDE's, into `state` up to `pc`.
template <typename machine_ptr>
bool evaluateRow(dwarf_cfa_state<machine_ptr>& state, const rdcrash_async_byteorder* byteorder,
                 const FrameEntries& entries, machine_ptr pc) {
    const gnu_ehptr_reader<machine_ptr> reader(byteorder);
    const auto start = static_cast<machine_ptr>(entries.fde.pc_start);
    const auto cie_instructions =
        static_cast<std::int64_t>(rdcrash_async_dwarf_cie_info_initial_instructions_offset(&entries.cie));
    const auto fde_instructions =
        static_cast<std::int64_t>(rdcrash_async_dwarf_fde_info_instructions_offset(&entries.fde));
    return state.eval_program(entries.cie_mobj, pc, start, &entries.cie, &reader, byteorder,
                              rdcrash_async_mobject_base_address(entries.cie_mobj), cie_instructions,
                              rdcrash_async_dwarf_cie_info_initial_instructions_length(&entries.cie))
               == RDCRASH_ERR_NONE
           && state.eval_program(entries.fde_mobj, pc, start, &entries.cie, &reader, byteorder,
                                 rdcrash_async_mobject_base_address(entries.fde_mobj), fde_instructions,
                                 rdcrash_async_dwarf_fde_info_instructions_length(&entries.fde))
                  == RDCRASH_ERR_NONE;
}

template <typename machine_ptr>
rdframe_status_t unwindWithEntries(rdcrash_task_t task, const rdcrash_async_byteorder* byteorder,
                                   const FrameEntries& entries, machine_ptr pc, const rdframe_stackframe_t* current,
                                   rdframe_stackframe_t* next) {
    // A 64-bit row is evaluated in the walk's cache itself, which keeps it for the next frame at no copy (and gives
    // up the row it held until the new one is complete).
    if constexpr (sizeof(machine_ptr) == sizeof(std::uint64_t)) {
        if (rdframe_walk_cache* cache = current->cache; cache != nullptr) {
            cache->has_row = false;
            cache->row.reset();
            if (!evaluateRow(cache->row, byteorder, entries, pc)) {
                return RDFRAME_NOT_SUPPORTED;
            }
            cache->has_row = true;
            cache->row_pc = pc;
            cache->row_byteorder = byteorder;
            cache->row_cie = entries.cie;
            return applyRow(task, byteorder, cache->row, entries.cie, current, next);
        }
    }
    dwarf_cfa_state<machine_ptr> state;
    if (!evaluateRow(state, byteorder, entries, pc)) {
        return RDFRAME_NOT_SUPPORTED;
    }
    return applyRow(task, byteorder, state, entries.cie, current, next);
}

// The CIE at `cie_address` in `mobj`, from the walk's cache when it was parsed there before.
template <typename machine_ptr>
rdcrash_error_t parseCie(rdframe_walk_cache* cache, const rdcrash_async_byteorder* byteorder,
                         const rdcrash_async_mobject* mobj, std::uint64_t cie_address,
                         rdcrash_async_dwarf_cie_info* cie) {
    const std::uint64_t base = rdcrash_async_mobject_base_address(mobj);
    if (cache != nullptr) {
        for (const rdframe_walk_cache::cached_cie& cached : cache->cies) {
            if (cached.filled && cached.address == cie_address && cached.base == base) {
                *cie = cached.info;
                return RDCRASH_ERR_NONE;
            }
        }
    }
    // Unwinding needs no personality routine: its pointer, when indirect, is left unread (one read of the task
    // less for every CIE a walk meets).
    gnu_ehptr_reader<machine_ptr> reader(byteorder);
    reader.leave_indirect_unresolved();
    const rdcrash_error_t error = rdcrash_async_dwarf_cie_info_init(cie, mobj, byteorder, &reader, cie_address);
    if (error == RDCRASH_ERR_NONE && cache != nullptr) {
        rdframe_walk_cache::cached_cie& slot = cache->cies[cache->next_cie];
        cache->next_cie = (cache->next_cie + 1) % kWalkCachedCies;
        slot = {true, cie_address, base, *cie};
    }
    return error;
}

// Parses the FDE at `fde_address` and its CIE at `cie_address` from the objects that hold them, and unwinds with them
// when the FDE covers `pc`.
template <typename machine_ptr>
rdframe_status_t unwindWithEntriesAt(rdcrash_task_t task, const rdcrash_async_byteorder* byteorder,
                                     const rdcrash_async_mobject* fde_mobj, std::uint64_t fde_address,
                                     const rdcrash_async_mobject* cie_mobj, std::uint64_t cie_address, machine_ptr pc,
                                     const rdframe_stackframe_t* current, rdframe_stackframe_t* next) {
    FrameEntries entries{};
    entries.fde_mobj = fde_mobj;
    entries.cie_mobj = cie_mobj;
    if (parseCie<machine_ptr>(current->cache, byteorder, cie_mobj, cie_address, &entries.cie) != RDCRASH_ERR_NONE
        || rdcrash_async_dwarf_fde_info_init_with_cie<machine_ptr>(&entries.fde, fde_mobj, byteorder, fde_address,
                                                                   false, &entries.cie)
               != RDCRASH_ERR_NONE
        || pc < entries.fde.pc_start || pc >= entries.fde.pc_end) {
        return RDFRAME_NOT_SUPPORTED;
    }
    return unwindWithEntries(task, byteorder, entries, pc, current, next);
}

// ELF with the copies made when the image was listed: table, FDE and CIE are read from them alone.
template <typename machine_ptr>
rdframe_status_t readElfCopy(rdcrash_task_t task, const rdcrash_async_elf* image,
                             const rdcrash_async_dwarf_frame_copy* frames, machine_ptr pc,
                             const rdframe_stackframe_t* current, rdframe_stackframe_t* next) {
    std::uint64_t fde_address = 0;
    std::uint64_t cie_address = 0;
    if (rdcrash_async_dwarf_eh_frame_hdr_find_fde_in_copy<machine_ptr>(&frames->hdr, image->byteorder, pc,
                                                                       &fde_address)
            != RDCRASH_ERR_NONE
        || rdcrash_async_dwarf_fde_cie_address(&frames->entries, image->byteorder, fde_address, false, &cie_address)
               != RDCRASH_ERR_NONE) {
        return RDFRAME_NOT_SUPPORTED;
    }
    return unwindWithEntriesAt(task, image->byteorder, &frames->entries, fde_address, &frames->entries, cie_address,
                               pc, current, next);
}

// ELF: the FDE comes from the .eh_frame_hdr table, from the image's copies when it has them; otherwise FDE and CIE
// are copied one by one.
template <typename machine_ptr>
rdframe_status_t readElf(rdcrash_task_t task, const rdcrash_async_image* listed, machine_ptr pc,
                         const rdframe_stackframe_t* current, rdframe_stackframe_t* next) {
    const rdcrash_async_elf* image = &listed->elf;
    const rdcrash_async_byteorder* byteorder = image->byteorder;
    if (image->eh_frame_hdr_size == 0) {
        return RDFRAME_NO_FRAME;
    }
    if (listed->frames.ready) {
        return readElfCopy(task, image, &listed->frames, pc, current, next);
    }
    std::uint64_t fde_address = 0;
    if (rdcrash_async_dwarf_eh_frame_hdr_find_fde<machine_ptr>(task, image->eh_frame_hdr_address,
                                                               image->eh_frame_hdr_size, byteorder, pc, &fde_address)
        != RDCRASH_ERR_NONE) {
        return RDFRAME_NOT_SUPPORTED;
    }
    EntryCopy fde_copy;
    EntryCopy cie_copy;
    std::uint64_t cie_address = 0;
    if (fde_copy.init(task, byteorder, fde_address) != RDCRASH_ERR_NONE
        || rdcrash_async_dwarf_fde_cie_address(fde_copy.mobj(), byteorder, fde_address, false, &cie_address)
               != RDCRASH_ERR_NONE
        || cie_copy.init(task, byteorder, cie_address) != RDCRASH_ERR_NONE) {
        return RDFRAME_NOT_SUPPORTED;
    }
    return unwindWithEntriesAt(task, byteorder, fde_copy.mobj(), fde_address, cie_copy.mobj(), cie_address, pc,
                               current, next);
}

// Mach-O: the FDE is searched in __eh_frame, or without it in __debug_frame.
template <typename machine_ptr>
rdframe_status_t readMachO(rdcrash_task_t task, const rdcrash_async_macho* image, machine_ptr pc,
                           const rdframe_stackframe_t* current, rdframe_stackframe_t* next) {
    const rdcrash_async_byteorder* byteorder = rdcrash_async_macho_byteorder(image);
    rdcrash_async_mobject section{};
    bool debug_frame = false;
    if (rdcrash_async_macho_map_section(image, "__TEXT", "__eh_frame", &section) != RDCRASH_ERR_NONE) {
        if (rdcrash_async_macho_map_section(image, "__DWARF", "__debug_frame", &section) != RDCRASH_ERR_NONE) {
            return RDFRAME_NO_FRAME;
        }
        debug_frame = true;
    }
    rdframe_status_t status = RDFRAME_NOT_SUPPORTED;
    dwarf_frame_reader<machine_ptr> frames;
    FrameEntries entries{};
    entries.fde_mobj = &section;
    entries.cie_mobj = &section;
    const gnu_ehptr_reader<machine_ptr> reader(byteorder);
    if (frames.init(&section, byteorder, image->m64, debug_frame) == RDCRASH_ERR_NONE
        && frames.find_fde(0, pc, &entries.fde) == RDCRASH_ERR_NONE
        && rdcrash_async_dwarf_cie_info_init(&entries.cie, &section, byteorder, &reader,
                                             rdcrash_async_mobject_base_address(&section) + entries.fde.cie_offset)
               == RDCRASH_ERR_NONE) {
        status = unwindWithEntries(task, byteorder, entries, pc, current, next);
    }
    rdcrash_async_mobject_free(&section);
    return status;
}

rdframe_status_t readImage(rdcrash_task_t task, const rdcrash_async_image* image, std::uint64_t pc,
                           const rdframe_stackframe_t* current, rdframe_stackframe_t* next) {
    const rdframe_walk_cache* cache = current->cache;
    if (cache != nullptr && cache->has_row && cache->row_pc == pc) {
        return applyRow(task, cache->row_byteorder, cache->row, cache->row_cie, current, next);
    }
    if (image->kind == RDCRASH_ASYNC_IMAGE_ELF) {
        return image->elf.is64 ? readElf<std::uint64_t>(task, image, pc, current, next)
                               : readElf<std::uint32_t>(task, image, static_cast<std::uint32_t>(pc), current, next);
    }
    return image->macho.m64 ? readMachO<std::uint64_t>(task, &image->macho, pc, current, next)
                            : readMachO<std::uint32_t>(task, &image->macho, static_cast<std::uint32_t>(pc), current, next);
}

} // namespace

rdframe_status_t rdframe_cursor_read_dwarf_unwind(rdcrash_task_t task, rdcrash_async_image_list* image_list,
                                                  const rdframe_stackframe_t* current, const rdframe_stackframe_t*,
                                                  rdframe_stackframe_t* next) {
    return rdframe_read_from_image(task, image_list, current, next, readImage);
}

namespace {

// A memory object over a CIE or FDE of the own process, read in place; of no bytes (which every read refuses) when
// its length cannot be told.
rdcrash_async_mobject localEntry(std::uint64_t address) {
    rdcrash_async_mobject entry{};
    rdcrash_async_mobject_init_local(&entry, address, 12);
    std::uint64_t total = 0;
    const bool known = entryTotalLength(&entry, &rdcrash_async_byteorder_direct, address, &total) == RDCRASH_ERR_NONE;
    rdcrash_async_mobject_init_local(&entry, address, known ? total : 0);
    return entry;
}

} // namespace

rdcrash_error_t rdcrash_async_dwarf_local_row_at(const void* fde, std::uint64_t pc,
                                                 dwarf_cfa_state<std::uint64_t>* row,
                                                 rdcrash_async_dwarf_cie_info* cie) {
    const rdcrash_async_byteorder* byteorder = &rdcrash_async_byteorder_direct;
    const auto fde_address = reinterpret_cast<std::uintptr_t>(fde);
    const rdcrash_async_mobject fde_entry = localEntry(fde_address);
    std::uint64_t cie_address = 0;
    rdcrash_error_t error =
        rdcrash_async_dwarf_fde_cie_address(&fde_entry, byteorder, fde_address, false, &cie_address);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    const rdcrash_async_mobject cie_entry = localEntry(cie_address);
    FrameEntries entries{&fde_entry, &cie_entry, {}, {}};
    error = parseCie<std::uint64_t>(nullptr, byteorder, &cie_entry, cie_address, &entries.cie);
    if (error == RDCRASH_ERR_NONE) {
        error = rdcrash_async_dwarf_fde_info_init_with_cie<std::uint64_t>(&entries.fde, &fde_entry, byteorder,
                                                                         fde_address, false, &entries.cie);
    }
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    if (pc < entries.fde.pc_start || pc >= entries.fde.pc_end) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    row->reset();
    if (!evaluateRow(*row, byteorder, entries, pc)) {
        return RDCRASH_ERR_NOT_SUPPORTED;
    }
    *cie = entries.cie;
    return RDCRASH_ERR_NONE;
}
