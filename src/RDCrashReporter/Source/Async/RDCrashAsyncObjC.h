#pragma once

// Names crash addresses after object-runtime methods: reads an image's class list, category list, class records
// and method lists straight from task memory through memory objects and fault-proof copies. A cache keeps the last
// image's sections mapped and remembers where each class's read-only data lives.
// RUNS-DURING-CRASH: every function here; they allocate only anonymous mappings (sections, class cache).

#include "RDCrashReporter/Source/Async/RDCrashAsyncMachOSymbols.h"

#include <cstdint>

struct rdcrash_async_objc_section {
    bool mapped;
    rdcrash_async_mobject mobj;
};

struct rdcrash_async_objc_cache {
    // Set after the first successful parse of modern metadata; until then each parse tries the legacy form first.
    bool got_objc2_info;
    // The image whose sections are mapped.
    const rdcrash_async_macho* last_image;
    rdcrash_async_objc_section objc_const;
    rdcrash_async_objc_section objc_const_ax;
    rdcrash_async_objc_section objc_methlist;
    rdcrash_async_objc_section selrefs;
    rdcrash_async_objc_section classlist;
    rdcrash_async_objc_section catlist;
    rdcrash_async_objc_section objc_data;
    rdcrash_async_objc_section data;
    // Class data pointer -> read-only data address; keys and values share one 16 KiB mapping.
    std::uint64_t class_cache_size;
    std::uint64_t* class_cache_keys;
    std::uint64_t* class_cache_values;
};

// Receives one method: whether it is a class method, the class and method names (read lazily; they may prove
// unreadable) and the method's code address.
using rdcrash_async_objc_found_method_cb = void (*)(bool is_class_method, rdcrash_async_macho_string* class_name,
                                                    rdcrash_async_macho_string* method_name, std::uint64_t imp,
                                                    void* context);

rdcrash_error_t rdcrash_async_objc_cache_init(rdcrash_async_objc_cache* cache);
void rdcrash_async_objc_cache_free(rdcrash_async_objc_cache* cache);

// Calls the callback for every method of every class, metaclass and category of the image.
rdcrash_error_t rdcrash_async_objc_parse(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                                         rdcrash_async_objc_found_method_cb callback, void* context);

// The method whose code starts closest at or below the address (the first met among equal starts);
// RDCRASH_ERR_NOT_FOUND when the address lies below every method.
rdcrash_error_t rdcrash_async_objc_find_method(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                                               std::uint64_t address, rdcrash_async_objc_found_method_cb callback,
                                               void* context);
