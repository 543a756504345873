#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfCFAState.h"
#include "RDCrashReporter/Source/Async/RDFrameReaderSupport.h"

// RUNS-DURING-CRASH: everything in this file.

using namespace rdcrash::async;

namespace {

// Most entries are short; those that fit are copied to the stack, the rest mapped.
constexpr std::uint64_t kEntryBuffer = 512;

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

    rdcrash_error_t init(rdcrash_task_t task, const rdcrash_async_byteorder* byteorder, std::uint64_t address) {
        std::uint32_t length32 = 0;
        rdcrash_error_t error = rdcrash_async_task_read_uint32(task, byteorder, address, 0, &length32);
        if (error != RDCRASH_ERR_NONE) {
            return error;
        }
        std::uint64_t total = std::uint64_t{length32} + 4;
        if (length32 == 0xFFFFFFFFU) {
            std::uint64_t length64 = 0;
            if ((error = rdcrash_async_task_read_uint64(task, byteorder, address, 4, &length64)) != RDCRASH_ERR_NONE) {
                return error;
            }
            if (length64 > UINT32_MAX) {
                return RDCRASH_ERR_INVALID_ARGUMENT;
            }
            total = length64 + 12;
        }
        error = total <= sizeof m_buffer ? rdcrash_async_mobject_init_in_buffer(&m_mobj, task, address, total, m_buffer)
                                         : rdcrash_async_mobject_init(&m_mobj, task, address, total, true);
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

template <typename machine_ptr>
rdframe_status_t unwindWithEntries(rdcrash_task_t task, const rdcrash_async_byteorder* byteorder,
                                   const FrameEntries& entries, machine_ptr pc, const rdframe_stackframe_t* current,
                                   rdframe_stackframe_t* next) {
    const gnu_ehptr_reader<machine_ptr> reader(byteorder);
    dwarf_cfa_state<machine_ptr> state;
    const std::uint64_t cie_base = rdcrash_async_mobject_base_address(entries.cie_mobj);
    const std::uint64_t fde_base = rdcrash_async_mobject_base_address(entries.fde_mobj);
    const auto start = static_cast<machine_ptr>(entries.fde.pc_start);
    if (state.eval_program(entries.cie_mobj, pc, start, &entries.cie, &reader, byteorder, cie_base,
                           static_cast<std::int64_t>(entries.cie.initial_instructions_offset),
                           entries.cie.initial_instructions_length)
            != RDCRASH_ERR_NONE
        || state.eval_program(entries.fde_mobj, pc, start, &entries.cie, &reader, byteorder, fde_base,
                              static_cast<std::int64_t>(entries.fde.instructions_offset),
                              entries.fde.instructions_length)
               != RDCRASH_ERR_NONE) {
        return RDFRAME_NOT_SUPPORTED;
    }
    if (state.apply_state(task, &entries.cie, &current->thread_state, byteorder, &next->thread_state)
        != RDCRASH_ERR_NONE) {
        return RDFRAME_NO_FRAME;
    }
    // The frame a signal interrupted resumes at its pc, which is no return address.
    next->pc_is_return_address = !entries.cie.signal_frame;
    return RDFRAME_OK;
}

// ELF: the FDE comes from the .eh_frame_hdr table; FDE and CIE are copied one by one.
template <typename machine_ptr>
rdframe_status_t readElf(rdcrash_task_t task, const rdcrash_async_elf* image, machine_ptr pc,
                         const rdframe_stackframe_t* current, rdframe_stackframe_t* next) {
    const rdcrash_async_byteorder* byteorder = image->byteorder;
    std::uint64_t fde_address = 0;
    {
        rdcrash_async_mobject hdr{};
        if (rdcrash_async_elf_map_eh_frame_hdr(image, &hdr) != RDCRASH_ERR_NONE) {
            return RDFRAME_NO_FRAME;
        }
        const rdcrash_error_t found = rdcrash_async_dwarf_eh_frame_hdr_find_fde<machine_ptr>(&hdr, byteorder, pc,
                                                                                             &fde_address);
        rdcrash_async_mobject_free(&hdr);
        if (found != RDCRASH_ERR_NONE) {
            return RDFRAME_NOT_SUPPORTED;
        }
    }
    EntryCopy fde_copy;
    EntryCopy cie_copy;
    FrameEntries entries{};
    std::uint64_t cie_address = 0;
    if (fde_copy.init(task, byteorder, fde_address) != RDCRASH_ERR_NONE
        || rdcrash_async_dwarf_fde_cie_address(fde_copy.mobj(), byteorder, fde_address, false, &cie_address)
               != RDCRASH_ERR_NONE
        || cie_copy.init(task, byteorder, cie_address) != RDCRASH_ERR_NONE) {
        return RDFRAME_NOT_SUPPORTED;
    }
    const gnu_ehptr_reader<machine_ptr> reader(byteorder);
    entries.fde_mobj = fde_copy.mobj();
    entries.cie_mobj = cie_copy.mobj();
    if (rdcrash_async_dwarf_cie_info_init(&entries.cie, entries.cie_mobj, byteorder, &reader, cie_address)
            != RDCRASH_ERR_NONE
        || rdcrash_async_dwarf_fde_info_init_with_cie<machine_ptr>(&entries.fde, entries.fde_mobj, byteorder,
                                                                   fde_address, false, &entries.cie)
               != RDCRASH_ERR_NONE
        || pc < entries.fde.pc_start || pc >= entries.fde.pc_end) {
        return RDFRAME_NOT_SUPPORTED;
    }
    return unwindWithEntries(task, byteorder, entries, pc, current, next);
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
        && rdcrash_async_dwarf_cie_info_init(&entries.cie, &section, byteorder, &reader, entries.fde.cie_address)
               == RDCRASH_ERR_NONE) {
        status = unwindWithEntries(task, byteorder, entries, pc, current, next);
    }
    rdcrash_async_mobject_free(&section);
    return status;
}

} // namespace

rdframe_status_t rdframe_cursor_read_dwarf_unwind(rdcrash_task_t task, rdcrash_async_image_list* image_list,
                                                  const rdframe_stackframe_t* current, const rdframe_stackframe_t*,
                                                  rdframe_stackframe_t* next) {
    std::uint64_t pc = 0;
    rdframe_status_t status = rdframe_lookup_pc(current, &pc);
    if (status != RDFRAME_OK) {
        return status;
    }
    ImageReading reading(image_list);
    const rdcrash_async_image* image = rdcrash_async_image_containing_address(image_list, pc);
    if (image == nullptr) {
        return RDFRAME_NOT_SUPPORTED;
    }
    if (image->kind == RDCRASH_ASYNC_IMAGE_ELF) {
        return image->elf.is64 ? readElf<std::uint64_t>(task, &image->elf, pc, current, next)
                               : readElf<std::uint32_t>(task, &image->elf, static_cast<std::uint32_t>(pc), current, next);
    }
    return image->macho.m64 ? readMachO<std::uint64_t>(task, &image->macho, pc, current, next)
                            : readMachO<std::uint32_t>(task, &image->macho, static_cast<std::uint32_t>(pc), current, next);
}
