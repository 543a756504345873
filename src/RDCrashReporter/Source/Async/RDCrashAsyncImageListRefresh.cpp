#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <link.h>
#include <new>

// RUNS-DURING-CRASH: everything in this file.

namespace {

using ImageNode = rdcrash::async::async_list<rdcrash_async_image*>::node;

// A damaged chain cannot loop forever; every entry read may need a late image.
constexpr std::uint32_t kMaximumLoaderEntries = RDCRASH_ASYNC_LATE_IMAGES;
constexpr std::uint32_t kMaximumNamespaces = 64;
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
    const std::uint64_t nameSize = rdcrash_async_strnlen(name, RDCRASH_ASYNC_LATE_IMAGE_NAME - 1) + 1;
    if (!headerKnown || index == RDCRASH_ASYNC_LATE_IMAGES
        || nameSize > RDCRASH_ASYNC_LATE_NAME_BYTES - late->names_used) {
        return;
    }
    // The slot becomes an image here; it holds nothing to release.
    auto* image = new (late->images[index]) rdcrash_async_image{};
    image->kind = RDCRASH_ASYNC_IMAGE_ELF;
    image->from_loader = true;
    image->file_symbols.late = &late->symbols;
    if (rdcrash_async_elf_read(&image->elf, list->task, header) != RDCRASH_ERR_NONE) {
        return;
    }
    char* storedName = late->names + late->names_used;
    rdcrash_async_memcpy(storedName, name, nameSize);
    storedName[nameSize - 1] = 0;
    late->names_used += static_cast<std::uint32_t>(nameSize);
    image->elf.name = storedName;
    late->count.store(index + 1, std::memory_order_release);
}

} // namespace

void rdcrash_async_image_list_refresh(rdcrash_async_image_list* list) {
    if (list == nullptr || list->late == nullptr || list->task != rdcrash_async_task_self()) {
        return;
    }
    list->late->count.store(0, std::memory_order_relaxed);
    list->late->names_used = 0;
    rdcrash_async_late_symbols_reset(&list->late->symbols);
    list->list->set_reading(true);
    // Every library from the loader counts as unloaded until the loader's list shows it.
    for (ImageNode* node = list->list->next(nullptr); node != nullptr; node = list->list->next(node)) {
        node->value->unloaded.store(node->value->from_loader && !node->value->is_program, std::memory_order_relaxed);
    }
    // The loader keeps one list per namespace: the default one's, then those of dlmopen, linked from it.
    bool whole = true;
    std::uintptr_t namespaceAddress = reinterpret_cast<std::uintptr_t>(&_r_debug);
    std::uint32_t count = 0;
    for (std::uint32_t namespaces = 0; whole && namespaceAddress != 0; namespaces++) {
        whole = namespaces < kMaximumNamespaces;
        r_debug_extended debug{};
        whole = whole && rdcrash_async_task_memcpy(list->task, namespaceAddress, 0, &debug, sizeof debug.base)
                             == RDCRASH_ERR_NONE;
        if (whole && debug.base.r_version >= 2) {
            whole = rdcrash_async_task_memcpy(list->task, namespaceAddress, 0, &debug, sizeof debug)
                    == RDCRASH_ERR_NONE;
        }
        std::uintptr_t entryAddress = whole ? reinterpret_cast<std::uintptr_t>(debug.base.r_map) : 0;
        for (; whole && entryAddress != 0; count++) {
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
        namespaceAddress = debug.base.r_version >= 2 ? reinterpret_cast<std::uintptr_t>(debug.r_next) : 0;
    }
    // The records live on the heap, which the crash may have damaged: a chain that breaks off cannot tell the
    // libraries it no longer reaches from unloaded ones, so none is passed over.
    for (ImageNode* node = list->list->next(nullptr); !whole && node != nullptr; node = list->list->next(node)) {
        node->value->unloaded.store(false, std::memory_order_relaxed);
    }
    list->list->set_reading(false);
}
