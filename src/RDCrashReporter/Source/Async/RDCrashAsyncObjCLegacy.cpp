/*
 * Reads the older 32-bit runtime metadata, going from the module records in __OBJC to a module's
 * symbol table, its classes, their metaclasses and their method lists. Only the module section is
 * mapped; the rest is read field by field from task memory, with no cache. An error at any level
 * stops the levels above it, after methods already met have been reported. A "not found" result
 * tells the caller that the image has no usable metadata of this kind.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncObjCLegacy.h"

// RUNS-DURING-CRASH: everything in this file.

namespace {

// Tells whether a class's method-lists field points at one list or at an array of list pointers.
constexpr std::uint32_t SINGLE_METHOD_LIST = 0x4000;
constexpr std::uint64_t MODULE_SIZE = 16;
constexpr std::uint32_t LIST_END = 0xFFFFFFFF;
// Class record fields.
constexpr std::int64_t CLASS_ISA = 0;
constexpr std::int64_t CLASS_NAME = 8;
constexpr std::int64_t CLASS_INFO = 16;
constexpr std::int64_t CLASS_METHOD_LISTS = 28;
// Three 32-bit fields, of which the first (name) and the third (code address) are read.
constexpr std::int64_t METHOD_SIZE = 12;

rdcrash_error_t read32(const rdcrash_async_macho* image, std::uint64_t address, std::int64_t offset,
                       std::uint32_t* value) {
    return rdcrash_async_task_read_uint32(image->task, image->byteorder, address, offset, value);
}

rdcrash_error_t parseMethodList(const rdcrash_async_macho* image, std::uint64_t list, bool isClassMethod,
                                rdcrash_async_macho_string* className, rdcrash_async_objc_found_method_cb callback,
                                void* context) {
    std::uint32_t count = 0;
    rdcrash_error_t error = read32(image, list, 4, &count);
    // The error is part of the loop condition, so a failed read of the count means no entry is
    // visited.
    for (std::uint32_t index = 0; error == RDCRASH_ERR_NONE && index < count; index++) {
        // Entries start after an 8-byte header. Entry 2 lies at 8 + 2 * 12 = 32, with its code
        // address at 40.
        const std::int64_t entry = 8 + std::int64_t{index} * METHOD_SIZE;
        std::uint32_t name = 0;
        std::uint32_t imp = 0;
        error = read32(image, list, entry, &name);
        if (error == RDCRASH_ERR_NONE) {
            error = read32(image, list, entry + 8, &imp);
        }
        if (error == RDCRASH_ERR_NONE) {
            rdcrash_async_macho_string methodName;
            // Valid only during the callback, like its counterpart for modern metadata.
            rdcrash_async_macho_string_init(&methodName, image, name);
            callback(isClassMethod, className, &methodName, imp, context);
            rdcrash_async_macho_string_free(&methodName);
        }
    }
    return error;
}

// Reports the methods of the class at `address` and gives back its isa.
rdcrash_error_t parseClass(const rdcrash_async_macho* image, std::uint64_t address, bool isClassMethod,
                           std::uint32_t* isa, rdcrash_async_objc_found_method_cb callback, void* context) {
    std::uint32_t name = 0;
    std::uint32_t info = 0;
    std::uint32_t methodLists = 0;
    // The four reads are chained so that the first failure is kept, and no method is reported for
    // a class that is only partly readable.
    rdcrash_error_t error = read32(image, address, CLASS_ISA, isa);
    if (error == RDCRASH_ERR_NONE) error = read32(image, address, CLASS_NAME, &name);
    if (error == RDCRASH_ERR_NONE) error = read32(image, address, CLASS_INFO, &info);
    if (error == RDCRASH_ERR_NONE) error = read32(image, address, CLASS_METHOD_LISTS, &methodLists);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    rdcrash_async_macho_string className;
    rdcrash_async_macho_string_init(&className, image, name);
    if ((info & SINGLE_METHOD_LIST) != 0) {
        // In the single-list form 0 means the class has no methods.
        if (methodLists != 0) {
            error = parseMethodList(image, methodLists, isClassMethod, &className, callback, context);
        }
    } else {
        // An array of list pointers, ended by 0 or all ones.
        for (std::int64_t index = 0; error == RDCRASH_ERR_NONE; index++) {
            std::uint32_t list = 0;
            error = read32(image, methodLists, index * 4, &list);
            if (error != RDCRASH_ERR_NONE || list == 0 || list == LIST_END) {
                // Reaching an end marker leaves the error clear, while a failed read leaves it
                // set, so the one break serves both. An array of 0x5000, 0x5040, 0 yields two
                // lists.
                break;
            }
            error = parseMethodList(image, list, isClassMethod, &className, callback, context);
        }
    }
    rdcrash_async_macho_string_free(&className);
    return error;
}

rdcrash_error_t parseModule(const rdcrash_async_macho* image, std::uint32_t symbols,
                            rdcrash_async_objc_found_method_cb callback, void* context) {
    // The class count is a 16-bit field at offset 8, and the class pointers begin at offset 12, so
    // class 3 is read from offset 24.
    std::uint16_t classCount = 0;
    rdcrash_error_t error =
        rdcrash_async_task_read_uint16(image->task, image->byteorder, symbols, 8, &classCount);
    for (std::uint16_t index = 0; error == RDCRASH_ERR_NONE && index < classCount; index++) {
        std::uint32_t classAddress = 0;
        std::uint32_t isa = 0;
        error = read32(image, symbols, 12 + std::int64_t{index} * 4, &classAddress);
        if (error == RDCRASH_ERR_NONE) {
            error = parseClass(image, classAddress, false, &isa, callback, context);
        }
        if (error == RDCRASH_ERR_NONE) {
            // With the low bit set, the low three bits are flags and are cleared: 0x3009 becomes
            // 0x3008.
            const std::uint32_t metaClass = (isa & 1) != 0 ? isa & ~std::uint32_t{7} : isa;
            // The metaclass's own isa overwrites the variable here, which is harmless because the
            // address was taken from it first.
            error = parseClass(image, metaClass, true, &isa, callback, context);
        }
    }
    return error;
}

} // namespace

rdcrash_error_t rdcrash_async_objc_parse_legacy(const rdcrash_async_macho* image,
                                                rdcrash_async_objc_found_method_cb callback, void* context) {
    rdcrash_async_mobject modules{};
    // Any mapping failure is reported as "not found", so the caller goes on to the modern form.
    if (rdcrash_async_macho_map_section(image, "__OBJC", "__module_info", &modules) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // A section too short for one module counts as having no legacy metadata.
    rdcrash_error_t error = modules.length < MODULE_SIZE ? RDCRASH_ERR_NOT_FOUND : RDCRASH_ERR_NONE;
    // A partial record at the end is ignored: a length of 40 gives modules at 0 and 16 only.
    for (std::uint64_t offset = 0; error == RDCRASH_ERR_NONE && offset + MODULE_SIZE <= modules.length;
         offset += MODULE_SIZE) {
        std::uint32_t symbols = 0;
        rdcrash_async_mobject_read_uint32(&modules, image->byteorder, modules.task_address + offset, 12, &symbols);
        // The symbol table pointer is the last field of the module. A module without one is
        // skipped and the walk continues.
        if (symbols != 0) {
            error = parseModule(image, symbols, callback, context);
        }
    }
    rdcrash_async_mobject_free(&modules);
    // Success is returned even if no module held a class, and the caller then does not try the
    // modern form.
    return error;
}
