/*
 * Steps from one frame to its caller using a Mach-O image's compact unwind section. The entry
 * point passes readImage to the shared image lookup, which supplies the image and pc; readImage
 * maps the section, and readWithSection finds the entry for the pc, decodes it and applies it to
 * the current registers to produce the next ones. The section stays mapped only for that one step.
 */
#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncCompactUnwind.h"
#include "RDCrashReporter/Source/Async/RDFrameReaderSupport.h"

// RUNS-DURING-CRASH: everything in this file.

namespace {

rdframe_status_t readWithSection(rdcrash_task_t task, const rdcrash_async_macho* image,
                                 const rdcrash_async_mobject* section, std::uint64_t pc,
                                 const rdframe_stackframe_t* current, rdframe_stackframe_t* next) {
    const auto cpu_type = static_cast<std::int32_t>(rdcrash_async_macho_cpu_type(image));
    rdcrash_async_cfe_reader reader{};
    if (rdcrash_async_cfe_reader_init(&reader, section, cpu_type) != RDCRASH_ERR_NONE) {
        return RDFRAME_INVALID_ARGUMENT;
    }
    std::uint64_t function_offset = 0;
    std::uint32_t encoding = 0;
    rdcrash_async_cfe_entry entry{};
    // The table is searched by offset from the image header: with the header at 0x100000000, a pc
    // of 0x100003F50 is looked up as 0x3F50.
    if (rdcrash_async_cfe_reader_find_pc(&reader, pc - image->header_addr, &function_offset, &encoding)
            != RDCRASH_ERR_NONE
        || rdcrash_async_cfe_entry_init(&entry, cpu_type, encoding) != RDCRASH_ERR_NONE) {
        return RDFRAME_NOT_SUPPORTED;
    }
    if (rdcrash_async_cfe_entry_type(&entry) == CFE_ENTRY_NONE) {
        return RDFRAME_NO_FRAME;
    }
    std::uint64_t function = 0;
    // The offset is added as a signed number, so one above INT64_MAX would turn negative in the
    // cast and is refused first.
    if (function_offset > static_cast<std::uint64_t>(INT64_MAX)
        || !rdcrash_async_address_apply_offset(image->header_addr, static_cast<std::int64_t>(function_offset),
                                               &function)) {
        return RDFRAME_INVALID_ARGUMENT;
    }
    if (rdcrash_async_cfe_entry_apply(task, function, &current->thread_state, &entry, &next->thread_state)
        != RDCRASH_ERR_NONE) {
        return RDFRAME_NO_FRAME;
    }
    // The caller's pc was recovered from a call, so it points after the call instruction rather
    // than at it.
    next->pc_is_return_address = true;
    return RDFRAME_OK;
}

rdframe_status_t readImage(rdcrash_task_t task, const rdcrash_async_image* image, std::uint64_t pc,
                           const rdframe_stackframe_t* current, rdframe_stackframe_t* next) {
    // ELF images carry no compact unwind information.
    if (image->kind != RDCRASH_ASYNC_IMAGE_MACHO) {
        return RDFRAME_NOT_SUPPORTED;
    }
    rdcrash_async_mobject section{};
    if (rdcrash_async_macho_map_section(&image->macho, "__TEXT", "__unwind_info", &section) != RDCRASH_ERR_NONE) {
        return RDFRAME_NOT_SUPPORTED;
    }
    const rdframe_status_t result = readWithSection(task, &image->macho, &section, pc, current, next);
    // Every outcome of readWithSection comes through here, so its early returns need not free the
    // section.
    rdcrash_async_mobject_free(&section);
    return result;
}

} // namespace

rdframe_status_t rdframe_cursor_read_compact_unwind(rdcrash_task_t task, rdcrash_async_image_list* image_list,
                                                    const rdframe_stackframe_t* current, const rdframe_stackframe_t*,
                                                    rdframe_stackframe_t* next) {
    return rdframe_read_from_image(task, image_list, current, next, readImage);
}

