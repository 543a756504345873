/*
 * Keeps the list of loaded images that crash-time code walks to match an address to its image.
 * Writers hold a mutex, complete an image before linking it, and on removal unlink it and park it
 * on a retired chain until no reader is active. Synchronising compares the loader's images with
 * the listed ones by header address and name, then removes and appends the differences. A walk
 * passes through the linked images first and goes on into a preallocated array of late images.
 * Readers mark themselves with rdcrash_async_image_list_set_reading, which is what holds back the
 * freeing.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"

#include "RDCrashReporter/Source/Async/RDCrashExecutablePath.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using ImageNode = rdcrash::async::async_list<rdcrash_async_image*>::node;

// Expects an image whose initialisation succeeded. The frame copy and the symbols were built from
// `elf`, which is therefore freed last.
void freeImage(rdcrash_async_image* image) {
    if (image->kind == RDCRASH_ASYNC_IMAGE_ELF) {
        rdcrash_nasync_dwarf_frame_copy_free(&image->frames);
        rdcrash_nasync_elf_symbols_free(&image->symbols);
        rdcrash_nasync_elf_free(&image->elf);
    } else {
        rdcrash_nasync_macho_free(&image->macho);
    }
    delete image;
}

// Frees the removed images once no reader is active: a reader that starts later begins at the head and can only
// reach linked images. Call with the writers' lock held.
void freeRetiredImages(rdcrash_async_image_list* list) {
    // Nothing is lost by leaving early: the images stay on the chain, and the next append or
    // removal tries again.
    if (list->list->has_readers()) {
        return;
    }
    while (list->retired != nullptr) {
        // The link lives inside the image, so it is read before the image is freed.
        rdcrash_async_image* next = list->retired->retired_next;
        freeImage(list->retired);
        list->retired = next;
    }
}

// The image is whole, its loader marks included, before the append links it: the crash-time refresh may read it the
// moment it is linked.
rdcrash_error_t appendLocked(rdcrash_async_image_list* list, std::uint64_t header_address, const char* path,
                             bool fromLoader = false, bool isProgram = false) {
    freeRetiredImages(list);
    auto* image = new (std::nothrow) rdcrash_async_image{};
    if (image == nullptr) {
        return RDCRASH_ERR_NO_MEMORY;
    }
    std::uint8_t magic[4] = {};
    rdcrash_error_t error = rdcrash_async_task_memcpy(list->task, header_address, 0, magic, sizeof magic);
    if (error == RDCRASH_ERR_NONE) {
        // The literal is split because a hex escape takes in every hex digit that follows, and the
        // E of ELF is one.
        if (std::memcmp(magic, "\x7f" "ELF", 4) == 0) {
            image->kind = RDCRASH_ASYNC_IMAGE_ELF;
            error = rdcrash_nasync_elf_init(&image->elf, list->task, path, header_address);
            if (error == RDCRASH_ERR_NONE) {
                rdcrash_nasync_dwarf_frame_copy_init(&image->frames, &image->elf);
                rdcrash_nasync_elf_symbols_init(&image->symbols, &image->elf);
                // Its file was read whole just now; a crash need not look again.
                image->file_symbols.looked_for = true;
            }
        } else {
            // Whatever lacks the ELF magic is tried as Mach-O, and that initialiser decides
            // whether it is accepted.
            image->kind = RDCRASH_ASYNC_IMAGE_MACHO;
            error = rdcrash_nasync_macho_init(&image->macho, list->task, path, header_address);
        }
    }
    // No frame copy or symbols exist yet on this path, so the image is deleted directly instead of
    // through freeImage.
    if (error != RDCRASH_ERR_NONE) {
        delete image;
        return error;
    }
    image->from_loader = fromLoader;
    image->is_program = isProgram;
    if (!list->list->nasync_append(image)) {
        freeImage(image);
        return RDCRASH_ERR_NO_MEMORY;
    }
    return RDCRASH_ERR_NONE;
}

void removeLocked(rdcrash_async_image_list* list, rdcrash_async_image* image) {
    // The mark covers only the search. It is dropped before freeRetiredImages asks for readers, so
    // that this walk does not itself keep the image from being freed.
    list->list->set_reading(true);
    ImageNode* node = nullptr;
    for (ImageNode* current = list->list->next(nullptr); current != nullptr; current = list->list->next(current)) {
        if (current->value == image) {
            node = current;
            break;
        }
    }
    list->list->set_reading(false);
    if (node == nullptr) {
        return;
    }
    list->list->nasync_remove_node(node);
    // Parked, not freed outright: a reader that started before the unlinking may still be standing
    // on this image.
    image->retired_next = list->retired;
    list->retired = image;
    freeRetiredImages(list);
}

struct LoadedImage {
    std::uint64_t header = 0;
    std::string name;
    bool program = false;
};

struct LoaderState {
    std::uint64_t adds = 0;
    std::uint64_t removes = 0;
    std::vector<LoadedImage> images;
    bool countersOnly = false;
};

int collectLoadedImage(dl_phdr_info* info, std::size_t size, void* context) {
    auto* state = static_cast<LoaderState*>(context);
    // `size` tells how much of the structure the C library filled in. Without the counters both
    // stay 0, which makes every synchronisation do the full comparison.
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        state->adds = info->dlpi_adds;
        state->removes = info->dlpi_subs;
    }
    // A nonzero result ends dl_iterate_phdr, so reading the counters costs a single callback.
    if (state->countersOnly) {
        return 1;
    }
    for (ElfW(Half) index = 0; index < info->dlpi_phnum; index++) {
        const ElfW(Phdr)& header = info->dlpi_phdr[index];
        if (header.p_type == PT_LOAD) {
            // The first loadable segment maps the ELF header at its file offset.
            LoadedImage image;
            // For a load address of 0, a segment at 0x401000 with file offset 0x1000 puts the
            // header at 0x400000.
            image.header = info->dlpi_addr + header.p_vaddr - header.p_offset;
            image.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // The loader reports the main program first and with an empty name. It gets its real
            // path here, which also lets the next synchronisation match it by name; a later image
            // without a name keeps the empty one.
            if (state->images.empty() && image.name.empty()) {
                image.name = rdcrash_nasync_executable_path();
                image.program = true;
            }
            state->images.push_back(std::move(image));
            break;
        }
    }
    return 0;
}

// Left unwritten until a crash fills it: a fresh anonymous mapping reads as zeroes, the count included.
rdcrash_async_late_images* mapLateImages() {
    // MAP_NORESERVE sets no swap space aside for pages that may never be touched.
    void* mapped = mmap(nullptr, sizeof(rdcrash_async_late_images), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return mapped != MAP_FAILED ? static_cast<rdcrash_async_late_images*>(mapped) : nullptr;
}

void unmapLateImages(rdcrash_async_late_images* late) {
    if (late != nullptr) {
        munmap(late, sizeof(rdcrash_async_late_images));
    }
}

} // namespace

rdcrash_error_t rdcrash_nasync_image_list_init(rdcrash_async_image_list* list, rdcrash_task_t task) {
    list->task = task;
    list->retired = nullptr;
    // Zero adds also means "never synchronised" to rdcrash_nasync_image_list_sync_loaded.
    list->loader_adds = 0;
    list->loader_removes = 0;
    list->list = new (std::nothrow) rdcrash::async::async_list<rdcrash_async_image*>;
    list->writers = new (std::nothrow) std::mutex;
    list->late = mapLateImages();
    list->late_beside = mapLateImages();
    // The four results are checked together because deleting null and unmapping null do nothing,
    // so any mix of failures is undone the same way. The pointers are then cleared so that a later
    // free finds nothing to do.
    if (list->list == nullptr || list->writers == nullptr || list->late == nullptr || list->late_beside == nullptr) {
        delete list->list;
        delete list->writers;
        unmapLateImages(list->late);
        unmapLateImages(list->late_beside);
        list->list = nullptr;
        list->writers = nullptr;
        list->late = nullptr;
        list->late_beside = nullptr;
        return RDCRASH_ERR_NO_MEMORY;
    }
    return RDCRASH_ERR_NONE;
}

void rdcrash_nasync_image_list_free(rdcrash_async_image_list* list) {
    if (list->list == nullptr) {
        return;
    }
    for (ImageNode* node = list->list->next(nullptr); node != nullptr; node = list->list->next(node)) {
        freeImage(node->value);
    }
    // Retired images are freed here without asking for readers, so the caller must make sure that
    // none is left.
    while (list->retired != nullptr) {
        rdcrash_async_image* next = list->retired->retired_next;
        freeImage(list->retired);
        list->retired = next;
    }
    delete list->list;
    delete list->writers;
    unmapLateImages(list->late);
    unmapLateImages(list->late_beside);
    list->list = nullptr;
    list->writers = nullptr;
    list->late = nullptr;
    list->late_beside = nullptr;
}

rdcrash_error_t rdcrash_nasync_image_list_append(rdcrash_async_image_list* list, std::uint64_t header_address,
                                                 const char* path) {
    std::lock_guard<std::mutex> lock(*list->writers);
    return appendLocked(list, header_address, path);
}

void rdcrash_nasync_image_list_remove(rdcrash_async_image_list* list, std::uint64_t header_address) {
    std::lock_guard<std::mutex> lock(*list->writers);
    for (rdcrash_async_image* image = rdcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = rdcrash_async_image_list_next(list, image)) {
        if (rdcrash_async_image_header_address(image) == header_address) {
            // The walk must end here: the removal may free `image`, and the next step would start
            // from it.
            removeLocked(list, image);
            return;
        }
    }
}

void rdcrash_nasync_image_list_sync_loaded(rdcrash_async_image_list* list) {
    std::lock_guard<std::mutex> lock(*list->writers);
    // What a crash-time refresh found gives way to the loader's own answer below.
    list->late->count.store(0, std::memory_order_relaxed);
    list->late_beside->count.store(0, std::memory_order_relaxed);
    // Goes over the nodes directly because rdcrash_async_image_list_next skips images marked
    // unloaded. The marks must be cleared before the comparison below; an image still marked would
    // not be seen there, and its library would be appended a second time.
    for (ImageNode* node = list->list->next(nullptr); node != nullptr; node = list->list->next(node)) {
        node->value->unloaded.store(false, std::memory_order_relaxed);
    }
    const bool synchronisedBefore = list->loader_adds != 0;
    LoaderState counters;
    counters.countersOnly = true;
    dl_iterate_phdr(collectLoadedImage, &counters);
    // Unchanged counters mean that nothing was loaded or unloaded since the last synchronisation,
    // so the costlier pass that copies names is skipped.
    if (synchronisedBefore && counters.adds == list->loader_adds && counters.removes == list->loader_removes) {
        return;
    }
    LoaderState loaded;
    dl_iterate_phdr(collectLoadedImage, &loaded);

    // Images the loader no longer lists (or lists under another name at the same place) leave the list.
    std::vector<rdcrash_async_image*> gone;
    std::vector<bool> present(loaded.images.size(), false);
    for (rdcrash_async_image* image = rdcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = rdcrash_async_image_list_next(list, image)) {
        bool found = false;
        // If the list holds A and B and the loader reports A and C, A is marked present, B goes to
        // `gone` and C is appended further down. A loader entry already marked cannot match again,
        // so a duplicate in the list is removed.
        for (std::size_t index = 0; index < loaded.images.size(); index++) {
            if (!present[index] && loaded.images[index].header == rdcrash_async_image_header_address(image)
                && loaded.images[index].name == rdcrash_async_image_name(image)) {
                present[index] = true;
                found = true;
                break;
            }
        }
        if (!found) {
            gone.push_back(image);
        }
    }
    for (rdcrash_async_image* image : gone) {
        removeLocked(list, image);
    }
    // Appending comes after the removals, so an address reused by another library is not listed
    // under both.
    for (std::size_t index = 0; index < loaded.images.size(); index++) {
        // An image that cannot be read stays out of reports; the others are still listed.
        if (!present[index]) {
            appendLocked(list, loaded.images[index].header, loaded.images[index].name.c_str(), true,
                         loaded.images[index].program);
        }
    }
    // Taken from the pass that collected the images, not from the earlier counter check, so they
    // describe exactly the list just applied. A library loaded after that pass changes the
    // counters and is picked up next time.
    list->loader_adds = loaded.adds;
    list->loader_removes = loaded.removes;
}

// RUNS-DURING-CRASH: from here on.

rdcrash_async_image_list rdcrash_async_image_list_beside(const rdcrash_async_image_list* list) {
    rdcrash_async_image_list beside = *list;
    beside.late = list->late_beside;
    beside.late_beside = nullptr;
    return beside;
}

void rdcrash_async_image_list_set_reading(rdcrash_async_image_list* list, bool reading) {
    list->list->set_reading(reading);
}

namespace {

rdcrash_async_image* lateImage(const rdcrash_async_image_list* list, std::uint32_t index) {
    // The count is loaded with acquire order before the slot is touched, so contents written
    // before a release store of that count are visible here.
    const bool filled = list->late != nullptr && index < list->late->count.load(std::memory_order_acquire);
    return filled ? reinterpret_cast<rdcrash_async_image*>(list->late->images[index]) : nullptr;
}

} // namespace

rdcrash_async_image* rdcrash_async_image_list_next(rdcrash_async_image_list* list, rdcrash_async_image* current) {
    const rdcrash_async_late_images* late = list->late;
    const auto* slot = reinterpret_cast<const unsigned char*>(current);
    // The pointer itself tells which part the walk has reached. One inside the array continues
    // there: from slot 2 the division gives 2 and slot 3 is asked for, with null once the count is
    // reached.
    if (late != nullptr && slot >= late->images[0] && slot < late->images[0] + sizeof late->images) {
        return lateImage(list, static_cast<std::uint32_t>((slot - late->images[0]) / sizeof(rdcrash_async_image)) + 1);
    }
    // An image remembers the node it was reached through, so the walk resumes without a search.
    // Null starts at the head.
    const auto* node =
        current != nullptr ? static_cast<const ImageNode*>(current->node.load(std::memory_order_relaxed)) : nullptr;
    for (ImageNode* next = list->list->next(node); next != nullptr; next = list->list->next(next)) {
        rdcrash_async_image* image = next->value;
        image->node.store(next, std::memory_order_relaxed);
        if (!image->unloaded.load(std::memory_order_relaxed)) {
            return image;
        }
    }
    // The linked images are used up, so the walk moves on to the first late one.
    return lateImage(list, 0);
}

// The first match in walk order wins, so a linked image comes before a late one. The result stays
// valid only while the caller is marked as reading or holds the writers' lock.
rdcrash_async_image* rdcrash_async_image_containing_address(rdcrash_async_image_list* list, std::uint64_t address) {
    for (rdcrash_async_image* image = rdcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = rdcrash_async_image_list_next(list, image)) {
        if (rdcrash_async_image_contains_address(image, address)) {
            return image;
        }
    }
    return nullptr;
}

std::uint64_t rdcrash_async_image_header_address(const rdcrash_async_image* image) {
    return image->kind == RDCRASH_ASYNC_IMAGE_ELF ? image->elf.header_address : image->macho.header_addr;
}

const char* rdcrash_async_image_name(const rdcrash_async_image* image) {
    return image->kind == RDCRASH_ASYNC_IMAGE_ELF ? image->elf.name : image->macho.name;
}

bool rdcrash_async_image_contains_address(const rdcrash_async_image* image, std::uint64_t address) {
    if (image->kind == RDCRASH_ASYNC_IMAGE_ELF) {
        return rdcrash_async_elf_contains_address(&image->elf, address);
    }
    return rdcrash_async_macho_contains_address(&image->macho, address);
}

bool rdcrash_async_image_list_has_late_images(const rdcrash_async_image_list* list) {
    return lateImage(list, 0) != nullptr;
}
