#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <link.h>

// RUNS-DURING-CRASH: everything in this file.

namespace {

using ImageNode = rdcrash::async::async_list<rdcrash_async_image*>::node;

// A damaged chain cannot loop forever.
constexpr std::uint32_t kMaximumLoaderEntries = 4096;
// Names are read in aligned pieces, which never cross a page: one that ends near its mapping's end is still read.
constexpr std::uint64_t kNamePiece = 64;

// The public head of the loader's record of one loaded object.
struct LoaderEntry {
    std::uintptr_t bias;
    std::uintptr_t name;
    std::uintptr_t dynamic;
    std::uintptr_t next;
    std::uintptr_t previous;
};

bool readName(rdcrash_task_t task, std::uint64_t address, char* name, std::uint64_t size) {
    std::uint64_t done = 0;
    while (done + 1 < size) {
        const std::uint64_t at = address + done;
        std::uint64_t piece = kNamePiece - at % kNamePiece;
        piece = piece < size - 1 - done ? piece : size - 1 - done;
        if (rdcrash_async_task_memcpy(task, at, 0, name + done, piece) != RDCRASH_ERR_NONE) {
            return false;
        }
        for (std::uint64_t index = done; index < done + piece; index++) {
            if (name[index] == 0) {
                return true;
            }
        }
        done += piece;
    }
    return false;
}

// Marks the listed image the loader shows under this name as loaded, or reads it into a late image. A library
// whose first loadable segment does not start at its load bias has no known header: it is matched by name alone.
void noteLoaded(rdcrash_async_image_list* list, std::uint64_t header, const char* name) {
    std::uint8_t magic[4] = {};
    const bool headerKnown = rdcrash_async_task_memcpy(list->task, header, 0, magic, sizeof magic) == RDCRASH_ERR_NONE
                             && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
    for (ImageNode* node = list->list->next(nullptr); node != nullptr; node = list->list->next(node)) {
        rdcrash_async_image* image = node->value;
        if (image->from_loader && rdcrash_async_strcmp(rdcrash_async_image_name(image), name) == 0
            && (!headerKnown || rdcrash_async_image_header_address(image) == header)) {
            image->unloaded.store(false, std::memory_order_relaxed);
            return;
        }
    }
    rdcrash_async_late_images* late = list->late;
    const std::uint32_t index = late->count.load(std::memory_order_relaxed);
    if (!headerKnown || index == RDCRASH_ASYNC_LATE_IMAGES) {
        return;
    }
    rdcrash_async_image* image = &late->images[index];
    image->kind = RDCRASH_ASYNC_IMAGE_ELF;
    image->frames = rdcrash_async_dwarf_frame_copy{};
    image->symbols = rdcrash_async_elf_symbols{};
    image->node.store(nullptr, std::memory_order_relaxed);
    image->from_loader = true;
    image->is_program = false;
    image->unloaded.store(false, std::memory_order_relaxed);
    if (rdcrash_async_elf_read(&image->elf, list->task, header) != RDCRASH_ERR_NONE) {
        return;
    }
    char* storedName = late->names[index];
    rdcrash_async_memcpy(storedName, name, rdcrash_async_strnlen(name, RDCRASH_ASYNC_LATE_IMAGE_NAME - 1) + 1);
    image->elf.name = storedName;
    late->count.store(index + 1, std::memory_order_release);
}

} // namespace

void rdcrash_async_image_list_refresh(rdcrash_async_image_list* list) {
    if (list == nullptr || list->late == nullptr || list->task != rdcrash_async_task_self()) {
        return;
    }
    list->late->count.store(0, std::memory_order_relaxed);
    list->list->set_reading(true);
    // Every library from the loader counts as unloaded until the loader's list shows it.
    for (ImageNode* node = list->list->next(nullptr); node != nullptr; node = list->list->next(node)) {
        node->value->unloaded.store(node->value->from_loader && !node->value->is_program, std::memory_order_relaxed);
    }
    r_debug debug{};
    std::uintptr_t entryAddress = 0;
    bool whole = rdcrash_async_task_memcpy(list->task, reinterpret_cast<std::uintptr_t>(&_r_debug), 0, &debug,
                                           sizeof debug) == RDCRASH_ERR_NONE;
    if (whole) {
        entryAddress = reinterpret_cast<std::uintptr_t>(debug.r_map);
    }
    for (std::uint32_t count = 0; whole && entryAddress != 0; count++) {
        LoaderEntry entry{};
        char name[RDCRASH_ASYNC_LATE_IMAGE_NAME];
        whole = count < kMaximumLoaderEntries
                && rdcrash_async_task_memcpy(list->task, entryAddress, 0, &entry, sizeof entry) == RDCRASH_ERR_NONE
                && (entry.name == 0 || readName(list->task, entry.name, name, sizeof name));
        // The program itself is listed without a name.
        if (whole && entry.name != 0 && name[0] != 0) {
            noteLoaded(list, entry.bias, name);
        }
        entryAddress = entry.next;
    }
    // The records live on the heap, which the crash may have damaged: a chain that breaks off cannot tell the
    // libraries it no longer reaches from unloaded ones, so none is passed over.
    for (ImageNode* node = list->list->next(nullptr); !whole && node != nullptr; node = list->list->next(node)) {
        node->value->unloaded.store(false, std::memory_order_relaxed);
    }
    list->list->set_reading(false);
}
