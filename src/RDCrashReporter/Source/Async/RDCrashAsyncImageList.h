#pragma once

// The list of images loaded in a task, readable at crash time without any lock. Each image is read by the reader
// of its own kind (ELF or Mach-O), chosen by its magic number. Writers keep it in step with the dynamic loader at
// set-up and at safe points, and the crash path refreshes it from the loader's records for what changed since;
// crash-time readers bracket every walk with rdcrash_async_image_list_set_reading.
// Operations named nasync lock and allocate and never run while crashing; the others are RUNS-DURING-CRASH.

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfFrameCopy.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncElf.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncElfLateSymbols.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncElfSymbols.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncList.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncMachO.h"

#include <atomic>
#include <cstdint>
#include <mutex>

enum rdcrash_async_image_kind : std::uint32_t {
    RDCRASH_ASYNC_IMAGE_ELF = 1,
    RDCRASH_ASYNC_IMAGE_MACHO = 2,
};

struct rdcrash_async_image {
    rdcrash_async_image_kind kind;
    union {
        rdcrash_async_elf elf;
        rdcrash_async_macho macho;
    };
    // An ELF image's call-frame tables and function symbols, prepared when it joined the list; freed with the image.
    rdcrash_async_dwarf_frame_copy frames;
    rdcrash_async_elf_symbols symbols;
    // An image found at crash time is named through the late images' names instead (a cache, hence mutable). A
    // prepared image has looked already.
    mutable rdcrash_async_elf_file_symbols file_symbols;
    // The list node that holds the image, so that iteration can continue from it; concurrent readers store the same
    // value, hence atomic.
    std::atomic<void*> node;
    // Removed images stay valid until no reader can stand on them; they wait on this chain.
    rdcrash_async_image* retired_next;
    // Listed from the dynamic loader (the program itself, or a library), and found unloaded by the crash-time
    // refresh: walks then pass over it.
    bool from_loader;
    bool is_program;
    std::atomic<bool> unloaded;
};

// Libraries the dynamic loader lists at crash time but the list lacks (loaded since its last synchronisation), read into
// storage set aside beforehand. Their symbols are read from their files (else from the task), their call-frame tables
// from the task. There is a slot for every entry the crash-time walk of the loader's lists reads, so however many
// libraries were loaded since, each is listed; the storage is one anonymous mapping made with the list, whose pages
// take memory only once a crash writes them.
constexpr std::uint32_t RDCRASH_ASYNC_LATE_IMAGES = 4096;
// The longest name read for one, and the room for all their names one after the other.
constexpr std::uint32_t RDCRASH_ASYNC_LATE_IMAGE_NAME = 4096;
constexpr std::uint32_t RDCRASH_ASYNC_LATE_NAME_BYTES = 1U << 20;

struct rdcrash_async_late_images {
    // Published after the image it counts is complete.
    std::atomic<std::uint32_t> count;
    std::uint32_t names_used;
    // The names of their frames, found once per report.
    rdcrash_async_late_symbols symbols;
    // Slots, each made an image when a crash fills it.
    alignas(rdcrash_async_image) unsigned char images[RDCRASH_ASYNC_LATE_IMAGES][sizeof(rdcrash_async_image)];
    char names[RDCRASH_ASYNC_LATE_NAME_BYTES];
};

struct rdcrash_async_image_list {
    rdcrash_task_t task = 0;
    rdcrash::async::async_list<rdcrash_async_image*>* list = nullptr;
    // Serialises the writers' multi-step changes (removal with retirement, synchronisation with the loader).
    std::mutex* writers = nullptr;
    rdcrash_async_image* retired = nullptr;
    // The loader's add and remove counters when the list was last brought in step with it.
    std::uint64_t loader_adds = 0;
    std::uint64_t loader_removes = 0;
    rdcrash_async_late_images* late = nullptr;
    // The late images of a second report written beside a first one whose writer is held (see
    // rdcrash_async_image_list_beside).
    rdcrash_async_late_images* late_beside = nullptr;
};

rdcrash_error_t rdcrash_nasync_image_list_init(rdcrash_async_image_list* list, rdcrash_task_t task);
void rdcrash_nasync_image_list_free(rdcrash_async_image_list* list);

// Reads the image at `header_address` and appends it; an image that cannot be read is left out and its error
// returned.
rdcrash_error_t rdcrash_nasync_image_list_append(rdcrash_async_image_list* list, std::uint64_t header_address,
                                                 const char* path);
// Unlinks the first image with that header address; nothing happens when there is none.
void rdcrash_nasync_image_list_remove(rdcrash_async_image_list* list, std::uint64_t header_address);

// Brings the list in step with the dynamic loader of the own process: a full pass the first time, later only when
// the loader's add or remove counters moved. The main executable is named by /proc/self/exe.
void rdcrash_nasync_image_list_sync_loaded(rdcrash_async_image_list* list);

// At crash time, brings the walks in step with the dynamic loader's own lists of loaded objects (one per namespace,
// those of dlmopen included), read with fault-proof reads: libraries it no longer lists are passed over (only when its list reads whole, to its end), and
// those the list lacks are read into the late images and walked after the listed ones. The next synchronisation
// undoes both. Call while not reading.
void rdcrash_async_image_list_refresh(rdcrash_async_image_list* list);

// The list as a second report sees it while another one may still be written: the same images, but its refresh
// reads the late ones into storage of their own, so that neither report meets the other's there.
rdcrash_async_image_list rdcrash_async_image_list_beside(const rdcrash_async_image_list* list);

void rdcrash_async_image_list_set_reading(rdcrash_async_image_list* list, bool reading);
// The first image (in list order) that contains the address, or none. Call while reading.
rdcrash_async_image* rdcrash_async_image_containing_address(rdcrash_async_image_list* list, std::uint64_t address);
// Whether the last crash-time refresh found libraries the list lacks.
bool rdcrash_async_image_list_has_late_images(const rdcrash_async_image_list* list);
// The head image when `current` is none, else the next one, unloaded ones passed over and the late ones last. Call
// while reading.
rdcrash_async_image* rdcrash_async_image_list_next(rdcrash_async_image_list* list, rdcrash_async_image* current);

// Facts common to images of every kind.
std::uint64_t rdcrash_async_image_header_address(const rdcrash_async_image* image);
const char* rdcrash_async_image_name(const rdcrash_async_image* image);
bool rdcrash_async_image_contains_address(const rdcrash_async_image* image, std::uint64_t address);
