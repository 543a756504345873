/*
 * Walks an image's mapped class list and then its category list, decoding the records they point
 * at and passing each method found to a callback. A class goes from its record to its read-only
 * data and from there to a method list; its metaclass follows by the same route. The sections must
 * be mapped before any record is read, and they stay mapped in the cache until another image is
 * parsed or the cache is freed. A lookup by address makes two such walks: the first only compares
 * code addresses, the second reports the winner. The first failure ends a walk, so a callback may
 * already have received methods when an error comes back.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncObjC.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncObjCLegacy.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <sys/mman.h>

// RUNS-DURING-CRASH: everything in this file.

namespace {

// Two arrays of 1024 eight-byte entries, keys then values: 2 * 1024 * 8 = 16384 bytes. Changing
// one of these two constants means changing the other.
constexpr std::uint64_t CLASS_CACHE_BYTES = 16 * 1024;
constexpr std::uint64_t CLASS_CACHE_SLOTS = 1024;
constexpr std::uint32_t RW_REALIZED = 1U << 31;
constexpr std::uint32_t RW_COPIED_RO = 1U << 27;
constexpr std::uint32_t METHOD_LIST_RELATIVE = 1U << 31;
// Keeps bits 2 to 15 of the flags word, so the low two flag bits and the high half never count as
// size. For example, 0x8000001B & 0xFFFC gives 0x18, entries of 24 bytes.
constexpr std::uint32_t METHOD_LIST_SIZE_MASK = 0xFFFC;
// The largest class, category or class-data record read (a 64-bit image's read-only class data).
constexpr std::size_t MAXIMUM_RECORD = 72;

const char* const DATA_SEGMENTS[] = {"__DATA", "__DATA_CONST", "__DATA_DIRTY"};

// Record layouts: offsets and sizes differ between 64-bit and 32-bit images.
struct Layout {
    // Width of a pointer in bytes, which is also the stride of the class and category lists.
    std::uint64_t pointer;
    std::uint64_t classSize;
    std::uint64_t classData;
    // Just enough of the writable class data to hold the flags at offset 0 and the pointer at
    // offset 8: 8 + 8 = 16 bytes, or 8 + 4 = 12.
    std::uint64_t readWriteSize;
    std::uint64_t readOnlySize;
    std::uint64_t readOnlyName;
    std::uint64_t readOnlyMethods;
    // Must reach past the class-method list pointer, the fourth pointer-sized field, which ends at
    // byte 32 or 16.
    std::uint64_t categorySize;
    // Three pointers, and so the smallest entry accepted in a list that is not relative.
    std::uint64_t methodSize;
};

// The values follow the field order of Layout. A class record is five pointers with the data field
// last, hence size 40 and offset 32 here, and 20 and 16 in the 32-bit layout.
constexpr Layout LAYOUT_64{8, 40, 32, 16, 72, 24, 32, 48, 24};
constexpr Layout LAYOUT_32{4, 20, 16, 12, 40, 16, 20, 24, 12};

const Layout& layoutOf(const rdcrash_async_macho* image) {
    return image->m64 ? LAYOUT_64 : LAYOUT_32;
}

// Reads a pointer-sized field (32 or 64 bits) out of a record copy, in host order.
std::uint64_t pointerAt(const rdcrash_async_macho* image, const std::uint8_t* record, std::uint64_t offset) {
    // Copying instead of dereferencing keeps the read valid for any alignment of the record. The
    // 32-bit path below widens with zeros, so callers can treat addresses from both kinds of image
    // as 64-bit values.
    if (image->m64) {
        std::uint64_t value = 0;
        rdcrash_async_memcpy(&value, record + offset, sizeof value);
        return image->byteorder->swap64(value);
    }
    std::uint32_t value = 0;
    rdcrash_async_memcpy(&value, record + offset, sizeof value);
    return image->byteorder->swap32(value);
}

// For fields that are 32 bits wide in both kinds of image, such as flags, counts and relative
// offsets.
std::uint32_t word32At(const rdcrash_async_macho* image, const std::uint8_t* record, std::uint64_t offset) {
    std::uint32_t value = 0;
    rdcrash_async_memcpy(&value, record + offset, sizeof value);
    return image->byteorder->swap32(value);
}

bool inSection(const rdcrash_async_objc_section& section, std::uint64_t address, std::uint64_t length) {
    // The mapped flag is tested first because the memory object means nothing until a mapping has
    // succeeded. This lets optional sections be queried without a separate check.
    return section.mapped && rdcrash_async_mobject_contains(&section.mobj, address, length);
}

// Copies a record out of a mapped section; false when it does not lie wholly inside.
bool copyFromSection(const rdcrash_async_objc_section& section, std::uint64_t address, std::uint64_t length,
                     void* destination) {
    if (!inSection(section, address, length)) {
        return false;
    }
    rdcrash_async_memcpy(destination, rdcrash_async_mobject_remap_address(&section.mobj, address, 0, length),
                         static_cast<std::size_t>(length));
    return true;
}

// The route for records outside the mapped sections. A failed read comes back as false, so callers
// can chain it after copyFromSection with || or &&.
bool copyFromTask(const rdcrash_async_macho* image, std::uint64_t address, std::uint64_t length, void* destination) {
    return rdcrash_async_task_memcpy(image->task, address, 0, destination, static_cast<std::size_t>(length))
           == RDCRASH_ERR_NONE;
}

void freeSection(rdcrash_async_objc_section* section) {
    // Clearing the flag makes a second call do nothing, so the sections can be freed again on a
    // later image switch or when the cache itself is freed.
    if (section->mapped) {
        rdcrash_async_mobject_free(&section->mobj);
        section->mapped = false;
    }
}

void freeSections(rdcrash_async_objc_cache* cache) {
    rdcrash_async_objc_section* sections[] = {&cache->objc_const, &cache->objc_const_ax, &cache->objc_methlist,
                                              &cache->selrefs,    &cache->classlist,     &cache->catlist,
                                              &cache->objc_data,  &cache->data};
    for (rdcrash_async_objc_section* section : sections) {
        freeSection(section);
    }
    // Without this, mapSections would take the freed sections for the current image's and return
    // early. The class cache is left alone here and outlives a change of image.
    cache->last_image = nullptr;
}

rdcrash_error_t mapSection(const rdcrash_async_macho* image, const char* segment, const char* name,
                           rdcrash_async_objc_section* section) {
    const rdcrash_error_t error = rdcrash_async_macho_map_section(image, segment, name, &section->mobj);
    // The flag tracks the result exactly, which is why callers may ignore the error for sections
    // an image can do without.
    section->mapped = error == RDCRASH_ERR_NONE;
    return error;
}

// Looks in the three data segments in turn; the next one is tried only when the section was not found.
rdcrash_error_t mapDataSection(const rdcrash_async_macho* image, const char* name,
                               rdcrash_async_objc_section* section) {
    rdcrash_error_t error = RDCRASH_ERR_NOT_FOUND;
    for (const char* segment : DATA_SEGMENTS) {
        error = mapSection(image, segment, name, section);
        // Success and failures other than "not found" both stop the search, so a section that
        // exists but cannot be mapped is reported rather than hidden by a later segment.
        if (error != RDCRASH_ERR_NOT_FOUND) {
            break;
        }
    }
    return error;
}

// Maps what a walk needs, treating some sections as required and others as optional. The optional
// ones are mapped with their result discarded and simply fail later containment checks.
rdcrash_error_t mapSections(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache) {
    // Images are compared by pointer, so the object at that address must still describe the same
    // image while the cache is in use.
    if (cache->last_image == image) {
        return RDCRASH_ERR_NONE;
    }
    freeSections(cache);
    rdcrash_error_t error = mapDataSection(image, "__objc_const", &cache->objc_const);
    if (error != RDCRASH_ERR_NONE) {
        // Nothing else has been mapped yet, so there is nothing to release.
        return error;
    }
    (void)mapSection(image, "__DATA", "__objc_const_ax", &cache->objc_const_ax);
    (void)mapSection(image, "__TEXT", "__objc_methlist", &cache->objc_methlist);
    (void)mapSection(image, "__DATA", "__objc_selrefs", &cache->selrefs);
    // The chain stops at the first required section that fails, with its code left in error. The
    // sections mapped so far are then released so that no partial set remains.
    if ((error = mapDataSection(image, "__objc_classlist", &cache->classlist)) != RDCRASH_ERR_NONE
        || (error = mapDataSection(image, "__objc_catlist", &cache->catlist)) != RDCRASH_ERR_NONE
        || (error = mapSection(image, "__DATA", "__objc_data", &cache->objc_data)) != RDCRASH_ERR_NONE) {
        freeSections(cache);
        return error;
    }
    (void)mapSection(image, "__DATA", "__data", &cache->data);
    // Set only once the required sections are all mapped; an earlier assignment would let a failed
    // attempt pass for a complete one.
    cache->last_image = image;
    return RDCRASH_ERR_NONE;
}

std::uint64_t classCacheSlot(const rdcrash_async_objc_cache* cache, std::uint64_t dataPointer) {
    // The low two bits are dropped because readClassData has already cleared them. Pointer 0x1008
    // gives 0x402, which is 1026, and so slot 2 of 1024; pointers 4096 bytes apart share a slot.
    return (dataPointer >> 2) % cache->class_cache_size;
}

std::uint64_t classCacheLookup(const rdcrash_async_objc_cache* cache, std::uint64_t dataPointer) {
    // Nothing has been allocated yet, and the slot computation would divide by zero.
    if (cache->class_cache_size == 0) {
        return 0;
    }
    const std::uint64_t slot = classCacheSlot(cache, dataPointer);
    // The whole key is compared, so a colliding pointer reads as a miss. The result 0 stands for
    // "not cached".
    return cache->class_cache_keys[slot] == dataPointer ? cache->class_cache_values[slot] : 0;
}

// The first class to use a slot keeps it; nothing is cached when the cache cannot be allocated.
void classCacheStore(rdcrash_async_objc_cache* cache, std::uint64_t dataPointer, std::uint64_t readOnly) {
    if (cache->class_cache_size == 0) {
        // The mapping is made on the first store. Anonymous memory starts zero-filled, which is
        // what marks the slots as empty below.
        void* memory = mmap(nullptr, CLASS_CACHE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return;
        }
        cache->class_cache_keys = static_cast<std::uint64_t*>(memory);
        cache->class_cache_values = cache->class_cache_keys + CLASS_CACHE_SLOTS;
        cache->class_cache_size = CLASS_CACHE_SLOTS;
    }
    const std::uint64_t slot = classCacheSlot(cache, dataPointer);
    // Key 0 means a free slot. A class that loses the slot is not an error: its data is just
    // resolved again each time.
    if (cache->class_cache_keys[slot] == 0) {
        cache->class_cache_keys[slot] = dataPointer;
        cache->class_cache_values[slot] = readOnly;
    }
}

// Copies the read-only data of the class whose record is `classRecord`.
rdcrash_error_t readClassData(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                              const std::uint8_t* classRecord, std::uint8_t* readOnly) {
    // Resolves the class data pointer to read-only data in up to three hops: straight to it for an
    // unrealized class, through the writable data for a realized one, and through an extension
    // record when the pointer there is tagged. The buffer must hold readOnlySize bytes, at most
    // MAXIMUM_RECORD.
    const Layout& layout = layoutOf(image);
    // The field carries flags beside the address. In a 64-bit image bits 3 to 46 are kept, so
    // 0x100008033 becomes 0x100008030.
    const std::uint64_t field = pointerAt(image, classRecord, layout.classData);
    // 32-bit images align their class data to 4 bytes only, so just the low 2 bits are flags there.
    const std::uint64_t dataPointer = image->m64 ? field & 0x00007FFFFFFFFFF8ULL : field & ~std::uint64_t{3};

    std::uint64_t readOnlyAddress = classCacheLookup(cache, dataPointer);
    // A hit skips the flags and the extension hop, but the record is still copied afresh, since
    // the cache holds only its address.
    if (readOnlyAddress != 0) {
        if (copyFromSection(cache->objc_const, readOnlyAddress, layout.readOnlySize, readOnly)
            || copyFromTask(image, readOnlyAddress, layout.readOnlySize, readOnly)) {
            return RDCRASH_ERR_NONE;
        }
        return RDCRASH_ERR_INVALID_DATA;
    }

    // Sized for the larger of the two readWriteSize values, 16.
    std::uint8_t head[16] = {};
    if (!copyFromTask(image, dataPointer, layout.readWriteSize, head)) {
        return RDCRASH_ERR_INVALID_DATA;
    }
    const std::uint32_t flags = word32At(image, head, 0);
    // While the realized bit is clear, the class still points directly at its read-only data, so
    // the bytes just read are the start of that record.
    readOnlyAddress = dataPointer;
    if ((flags & RW_REALIZED) != 0) {
        // Offset 8 holds the pointer in both layouts, after two 32-bit words.
        readOnlyAddress = pointerAt(image, head, 8);
        // Bit 0 is a tag, not part of the address, and must be cleared before the extension is
        // read.
        if ((readOnlyAddress & 1) != 0) {
            // An extension record whose first field points at the read-only data.
            std::uint8_t extension[8] = {};
            if (!copyFromTask(image, readOnlyAddress & ~std::uint64_t{1}, layout.pointer, extension)) {
                return RDCRASH_ERR_INVALID_DATA;
            }
            readOnlyAddress = pointerAt(image, extension, 0);
        }
    }
    // Read-only data that was not copied and lies within the image has to be in the mapped
    // __objc_const; anywhere else in the image is treated as bad data. A copied record, or one
    // outside the image, may also be read from task memory.
    if ((flags & RW_COPIED_RO) == 0 && rdcrash_async_macho_contains_address(image, readOnlyAddress)) {
        if (!copyFromSection(cache->objc_const, readOnlyAddress, layout.readOnlySize, readOnly)) {
            return RDCRASH_ERR_INVALID_DATA;
        }
    } else if (!copyFromSection(cache->objc_const, readOnlyAddress, layout.readOnlySize, readOnly)
               && !copyFromTask(image, readOnlyAddress, layout.readOnlySize, readOnly)) {
        return RDCRASH_ERR_INVALID_DATA;
    }
    // Stored only after the copy succeeded, so a cached address is one that has been read at least
    // once.
    classCacheStore(cache, dataPointer, readOnlyAddress);
    return RDCRASH_ERR_NONE;
}

// The section holding a method list's header, or none.
const rdcrash_async_objc_section* methodListSection(const rdcrash_async_objc_cache* cache, std::uint64_t list) {
    const rdcrash_async_objc_section* candidates[] = {&cache->objc_const, &cache->objc_const_ax,
                                                      &cache->objc_methlist};
    // Only the 8 header bytes are checked here. The extent of the entries depends on the header's
    // contents, so parseMethodList checks that itself.
    for (const rdcrash_async_objc_section* section : candidates) {
        if (inSection(*section, list, 8)) {
            return section;
        }
    }
    return nullptr;
}

// Turns a signed 32-bit offset into an address, counted from the field that stores it. Sign
// extension comes before the addition so that backward offsets work: 0xFFFFFF00 in a field at
// 0x100004000 is -256 and gives 0x100003F00.
std::uint64_t relativeTarget(std::uint64_t field, const std::uint8_t* entry, std::uint64_t offset,
                             const rdcrash_async_macho* image) {
    const auto relative = static_cast<std::int32_t>(word32At(image, entry, offset));
    return field + static_cast<std::uint64_t>(static_cast<std::int64_t>(relative));
}

rdcrash_error_t parseMethodList(const rdcrash_async_macho* image, const rdcrash_async_objc_cache* cache,
                                std::uint64_t list, bool isClassMethod, rdcrash_async_macho_string* className,
                                rdcrash_async_objc_found_method_cb callback, void* context) {
    // The whole list is validated before the loop, so a list is either rejected without a callback
    // or reported in full.
    const rdcrash_async_objc_section* section = methodListSection(cache, list);
    if (section == nullptr) {
        return RDCRASH_ERR_INVALID_DATA;
    }
    const auto* header =
        static_cast<const std::uint8_t*>(rdcrash_async_mobject_remap_address(&section->mobj, list, 0, 8));
    const std::uint32_t flags = word32At(image, header, 0);
    // Widened to 64 bits before the multiplication below. With an entry size of at most 0xFFFC the
    // product stays under 2^48, so a huge count fails the bounds check rather than wrapping past
    // it.
    const std::uint32_t count = word32At(image, header, 4);
    const std::uint64_t entrySize = flags & METHOD_LIST_SIZE_MASK;
    // The relative form is recognised only in 64-bit images; its entries are three 32-bit offsets,
    // 12 bytes against 24 for three pointers.
    const bool relative = image->m64 && (flags & METHOD_LIST_RELATIVE) != 0;
    // Entries smaller than the fields read from them would be read past their end.
    if (entrySize < (relative ? 12 : layoutOf(image).methodSize)
        || !rdcrash_async_mobject_contains(&section->mobj, list + 8, std::uint64_t{count} * entrySize)) {
        return RDCRASH_ERR_INVALID_DATA;
    }
    const Layout& layout = layoutOf(image);
    for (std::uint32_t index = 0; index < count; index++) {
        // The stride is the size stated in the header, not the layout's, so entries with extra
        // trailing bytes are stepped over correctly.
        const std::uint64_t entryAddress = list + 8 + index * entrySize;
        const auto* entry = static_cast<const std::uint8_t*>(
            rdcrash_async_mobject_remap_address(&section->mobj, entryAddress, 0, entrySize));
        std::uint64_t name = 0;
        std::uint64_t imp = 0;
        if (relative) {
            // Each offset is relative to its own field. For an entry at 0x1000 the name counts
            // from 0x1000 and the code address from 0x1008.
            name = relativeTarget(entryAddress, entry, 0, image);
            imp = relativeTarget(entryAddress + 8, entry, 8, image);
        } else {
            name = pointerAt(image, entry, 0);
            // The third pointer of the entry, at offset 16 or 8.
            imp = pointerAt(image, entry, 2 * layout.pointer);
        }
        // The name may be the address of a selector reference rather than of the text. One more
        // load then gives the text's address; otherwise the value is used as it stands.
        if (inSection(cache->selrefs, name, 8)) {
            std::uint8_t reference[8] = {};
            copyFromSection(cache->selrefs, name, 8, reference);
            name = pointerAt(image, reference, 0);
        }
        // Lives for one callback only, so a callback that wants the name afterwards must copy it.
        // The class name is shared by the whole list.
        rdcrash_async_macho_string methodName;
        rdcrash_async_macho_string_init(&methodName, image, name);
        callback(isClassMethod, className, &methodName, imp, context);
        rdcrash_async_macho_string_free(&methodName);
    }
    return RDCRASH_ERR_NONE;
}

// Reports the base methods of the class whose record is given.
rdcrash_error_t parseClass(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                           const std::uint8_t* classRecord, bool isMetaClass,
                           rdcrash_async_objc_found_method_cb callback, void* context) {
    std::uint8_t readOnly[MAXIMUM_RECORD] = {};
    const rdcrash_error_t error = readClassData(image, cache, classRecord, readOnly);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    const Layout& layout = layoutOf(image);
    const std::uint64_t methods = pointerAt(image, readOnly, layout.readOnlyMethods);
    // A class without base methods is a success, not an error, and the walk goes on.
    if (methods == 0) {
        return RDCRASH_ERR_NONE;
    }
    rdcrash_async_macho_string className;
    rdcrash_async_macho_string_init(&className, image, pointerAt(image, readOnly, layout.readOnlyName));
    const rdcrash_error_t result = parseMethodList(image, cache, methods, isMetaClass, &className, callback, context);
    // Released whatever the result, since the callback may have caused the text to be mapped.
    rdcrash_async_macho_string_free(&className);
    return result;
}

// A class record that must lie in __objc_data or, failing that, in a mapped __data.
bool copyClassRecord(const rdcrash_async_macho* image, const rdcrash_async_objc_cache* cache, std::uint64_t address,
                     std::uint8_t* record) {
    const std::uint64_t size = layoutOf(image).classSize;
    return copyFromSection(cache->objc_data, address, size, record)
           || copyFromSection(cache->data, address, size, record);
}

// Reports the methods of the class a class list points at, then those of its metaclass.
rdcrash_error_t parseListedClass(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                                 std::uint64_t address, rdcrash_async_objc_found_method_cb callback, void* context) {
    std::uint8_t classRecord[MAXIMUM_RECORD] = {};
    // A listed class outside both data sections ends the whole walk with an error; it is not
    // skipped.
    if (!copyClassRecord(image, cache, address, classRecord)) {
        return RDCRASH_ERR_INVALID_DATA;
    }
    const rdcrash_error_t error = parseClass(image, cache, classRecord, false, callback, context);
    if (error != RDCRASH_ERR_NONE) {
        return error == RDCRASH_ERR_NOT_FOUND ? RDCRASH_ERR_NONE : error;
    }
    const std::uint64_t isa = pointerAt(image, classRecord, 0);
    std::uint64_t metaClass = isa;
    // A set low bit means the isa packs other bits around the class address. In a 64-bit image
    // bits 3 to 35 are kept, so 0x001D800100008021 gives 0x100008020. With the bit clear the value
    // is already the address.
    if ((isa & 1) != 0) {
        metaClass = image->m64 ? isa & 0x0000000FFFFFFFF8ULL : isa & ~std::uint64_t{7};
    }
    std::uint8_t metaRecord[MAXIMUM_RECORD] = {};
    if (!copyClassRecord(image, cache, metaClass, metaRecord)) {
        return RDCRASH_ERR_INVALID_DATA;
    }
    return parseClass(image, cache, metaRecord, true, callback, context);
}

// Takes only the class name from the category's class, then reports the category's own two method
// lists under it. The class may belong to another image, hence the fallback to task memory for its
// record.
rdcrash_error_t parseCategory(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                              const std::uint8_t* category, rdcrash_async_objc_found_method_cb callback,
                              void* context) {
    const Layout& layout = layoutOf(image);
    const std::uint64_t classAddress = pointerAt(image, category, layout.pointer);
    std::uint8_t classRecord[MAXIMUM_RECORD] = {};
    std::uint8_t readOnly[MAXIMUM_RECORD] = {};
    // A category on a class that no image provides (its class pointer is 0 or unreadable) names nothing; the
    // image's other methods are still found.
    if (classAddress == 0
        || (!copyFromSection(cache->objc_data, classAddress, layout.classSize, classRecord)
            && !copyFromTask(image, classAddress, layout.classSize, classRecord))
        || readClassData(image, cache, classRecord, readOnly) != RDCRASH_ERR_NONE) {
        // This code is a signal to parseListedCategory, which turns it into success so that the
        // category is passed over.
        return RDCRASH_ERR_NOT_FOUND;
    }
    rdcrash_async_macho_string className;
    rdcrash_async_macho_string_init(&className, image, pointerAt(image, readOnly, layout.readOnlyName));
    rdcrash_error_t error = RDCRASH_ERR_NONE;
    // Instance and class methods are the third and fourth pointers: offsets 16 and 24, or 8 and 12
    // in a 32-bit image. Either may be 0, meaning no list.
    const std::uint64_t instanceMethods = pointerAt(image, category, 2 * layout.pointer);
    const std::uint64_t classMethods = pointerAt(image, category, 3 * layout.pointer);
    if (instanceMethods != 0) {
        error = parseMethodList(image, cache, instanceMethods, false, &className, callback, context);
    }
    // Skipped after a failure in the instance methods so that the first error is the one returned.
    if (error == RDCRASH_ERR_NONE && classMethods != 0) {
        error = parseMethodList(image, cache, classMethods, true, &className, callback, context);
    }
    rdcrash_async_macho_string_free(&className);
    return error;
}

// Reports the methods of the category a category list points at.
rdcrash_error_t parseListedCategory(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                                    std::uint64_t address, rdcrash_async_objc_found_method_cb callback,
                                    void* context) {
    std::uint8_t category[MAXIMUM_RECORD] = {};
    // Category records are accepted only from __objc_const, unlike the class they extend.
    if (!copyFromSection(cache->objc_const, address, layoutOf(image).categorySize, category)) {
        return RDCRASH_ERR_INVALID_DATA;
    }
    const rdcrash_error_t error = parseCategory(image, cache, category, callback, context);
    return error == RDCRASH_ERR_NOT_FOUND ? RDCRASH_ERR_NONE : error;
}

using ListedRecordParser = rdcrash_error_t (*)(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                                               std::uint64_t address, rdcrash_async_objc_found_method_cb callback,
                                               void* context);

// Parses each record a pointer list (__objc_classlist, __objc_catlist) points at, up to the first error.
rdcrash_error_t parsePointerList(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                                 const rdcrash_async_objc_section& list, ListedRecordParser parse,
                                 rdcrash_async_objc_found_method_cb callback, void* context) {
    const std::uint64_t pointer = layoutOf(image).pointer;
    // A tail shorter than a pointer is ignored: with a length of 20 and 8-byte pointers, offsets 0
    // and 8 are read and 16 is not.
    for (std::uint64_t offset = 0; offset + pointer <= list.mobj.length; offset += pointer) {
        std::uint8_t entry[8] = {};
        // The loop condition already keeps the entry inside the mapped list, so the result is not
        // tested.
        copyFromSection(list, list.mobj.task_address + offset, pointer, entry);
        const rdcrash_error_t error = parse(image, cache, pointerAt(image, entry, 0), callback, context);
        if (error != RDCRASH_ERR_NONE) {
            return error;
        }
    }
    return RDCRASH_ERR_NONE;
}

struct BestMethod {
    std::uint64_t address;
    // The greatest code address accepted so far; 0 while there is none.
    std::uint64_t best;
};

void keepClosestBelow(bool, rdcrash_async_macho_string*, rdcrash_async_macho_string*, std::uint64_t imp,
                      void* context) {
    auto* search = static_cast<BestMethod*>(context);
    // For address 0x1050 and methods at 0x1000, 0x1060 and 0x1040, the first and last are taken in
    // turn and 0x1040 remains. An address of 0 can never win, which keeps 0 free as the "none"
    // value.
    if (imp <= search->address && imp > search->best) {
        search->best = imp;
    }
}

struct ReportOnce {
    std::uint64_t imp;
    // True until the match has been reported. Callbacks cannot stop a walk, so this is what keeps
    // later methods with the same code address from being reported too.
    bool armed;
    rdcrash_async_objc_found_method_cb callback;
    void* context;
};

void reportFirstMatch(bool isClassMethod, rdcrash_async_macho_string* className,
                      rdcrash_async_macho_string* methodName, std::uint64_t imp, void* context) {
    auto* report = static_cast<ReportOnce*>(context);
    if (report->armed && imp == report->imp) {
        report->armed = false;
        // The caller's own context is passed on, not this structure.
        report->callback(isClassMethod, className, methodName, imp, report->context);
    }
}

} // namespace

rdcrash_error_t rdcrash_async_objc_cache_init(rdcrash_async_objc_cache* cache) {
    // All-zero is the valid empty state: no section mapped, no class cache, no image, modern
    // metadata not yet seen. The other functions rely on it, so this must run first.
    rdcrash_async_memset(cache, 0, sizeof *cache);
    return RDCRASH_ERR_NONE;
}

void rdcrash_async_objc_cache_free(rdcrash_async_objc_cache* cache) {
    freeSections(cache);
    if (cache->class_cache_size != 0) {
        // The values array lies inside the same mapping as the keys, so unmapping from the keys
        // pointer releases both.
        munmap(cache->class_cache_keys, CLASS_CACHE_BYTES);
    }
    // Returns the cache to its initial state, so it can be used again or freed twice.
    rdcrash_async_memset(cache, 0, sizeof *cache);
}

rdcrash_error_t rdcrash_async_objc_parse(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                                         rdcrash_async_objc_found_method_cb callback, void* context) {
    if (cache == nullptr) {
        return RDCRASH_ERR_ACCESS;
    }
    if (!cache->got_objc2_info) {
        const rdcrash_error_t legacy = rdcrash_async_objc_parse_legacy(image, callback, context);
        // Only "not found" leads on to the modern form. Legacy success and legacy read errors are
        // both final.
        if (legacy != RDCRASH_ERR_NOT_FOUND) {
            return legacy;
        }
    }
    rdcrash_error_t error = mapSections(image, cache);
    if (error == RDCRASH_ERR_NONE) {
        error = parsePointerList(image, cache, cache->classlist, parseListedClass, callback, context);
    }
    if (error == RDCRASH_ERR_NONE) {
        error = parsePointerList(image, cache, cache->catlist, parseListedCategory, callback, context);
    }
    if (error == RDCRASH_ERR_NONE) {
        // Set only after both lists were walked without error. The flag belongs to the cache and
        // not to the image, so later images parsed with this cache skip the legacy attempt as
        // well.
        cache->got_objc2_info = true;
    }
    return error;
}

rdcrash_error_t rdcrash_async_objc_find_method(const rdcrash_async_macho* image, rdcrash_async_objc_cache* cache,
                                               std::uint64_t address, rdcrash_async_objc_found_method_cb callback,
                                               void* context) {
    // The first pass needs addresses only, so its callback never asks for a name and the lazy
    // strings stay unread.
    BestMethod search{address, 0};
    rdcrash_error_t error = rdcrash_async_objc_parse(image, cache, keepClosestBelow, &search);
    if (error != RDCRASH_ERR_NONE) {
        // The caller's callback has not run at this point, nor in the "not found" case below; it
        // is called only from the second pass.
        return error;
    }
    if (search.best == 0) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // The second pass finds the sections still mapped when the first one used them, so the repeat
    // costs mostly the walk itself.
    ReportOnce report{search.best, true, callback, context};
    return rdcrash_async_objc_parse(image, cache, reportFirstMatch, &report);
}
