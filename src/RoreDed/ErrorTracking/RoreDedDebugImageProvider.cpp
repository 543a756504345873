/*
 * Finds the loaded images behind a set of load addresses and describes them for an event. The
 * addresses are first gathered from the frames' texts into a set, which removes repeats. The
 * dynamic loader then calls visitImage for each loaded object, and matches are collected in a
 * Search that lives on the caller's stack for that one walk. An address that matches no image adds
 * nothing.
 */
#include "RoreDed/ErrorTracking/RoreDedDebugImageProvider.h"

#include "RoreDed/ErrorTracking/RoreDedDictionaryList.h"
#include "RoreDed/ErrorTracking/RoreDedExecutablePath.h"
#include "RoreDed/ErrorTracking/RoreDedStackFrame.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace RoreDedDebugImageProvider {

namespace {

// Carries state through the loader's untyped callback argument. The address set is only borrowed,
// so it must outlive the walk.
struct Search {
    const std::unordered_set<uint64_t>& loadAddresses;
    uint64_t pageMask;
    std::vector<RoreDedBinaryImageInfo> images;
};

uint64_t alignUp(uint64_t value, uint64_t alignment)
{
    // The mask works only for powers of two: 5 aligned to 4 is (5 + 3) & ~3 = 8. An alignment of 0
    // or 1 leaves the value as it is.
    return alignment > 1 ? (value + alignment - 1) & ~(alignment - 1) : value;
}

// The GNU build-id of the image from its note segments; nothing when it has none.
std::optional<std::string> buildId(const dl_phdr_info& image)
{
    for (ElfW(Half) index = 0; index < image.dlpi_phnum; ++index) {
        const ElfW(Phdr)& segment = image.dlpi_phdr[index];
        if (segment.p_type != PT_NOTE)
            continue;
        // Padding inside a note segment is 8 bytes only when the segment says so; any other
        // alignment is read as 4.
        const uint64_t alignment = segment.p_align == 8 ? 8 : 4;
        const auto* notes = reinterpret_cast<const uint8_t*>(image.dlpi_addr + segment.p_vaddr);
        uint64_t offset = 0;
        while (offset + sizeof(ElfW(Nhdr)) <= segment.p_filesz) {
            ElfW(Nhdr) header;
            // Copied out so that the header is read without relying on the alignment of its
            // address.
            std::memcpy(&header, notes + offset, sizeof header);
            const uint64_t nameOffset = offset + sizeof header;
            // The 32-bit sizes are widened to 64 bits before rounding, so a huge size cannot wrap
            // around and pass the bounds check below.
            const uint64_t descriptionOffset = nameOffset + alignUp(header.n_namesz, alignment);
            const uint64_t next = descriptionOffset + alignUp(header.n_descsz, alignment);
            // Checked before the name or description is read, so both lie within the segment.
            if (next > segment.p_filesz)
                break;
            // The name size of 4 counts the terminating null, which memcmp compares as well.
            if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4
                && std::memcmp(notes + nameOffset, "GNU", 4) == 0)
                return uuidTextFromBytes(notes + descriptionOffset, header.n_descsz);
            offset = next;
        }
    }
    return std::nullopt;
}

int visitImage(dl_phdr_info* image, size_t, void* argument)
{
    auto* search = static_cast<Search*>(argument);
    std::optional<uint64_t> linkedAddress;
    uint64_t executableEnd = 0;
    for (ElfW(Half) index = 0; index < image->dlpi_phnum; ++index) {
        const ElfW(Phdr)& segment = image->dlpi_phdr[index];
        if (segment.p_type != PT_LOAD)
            continue;
        // The loader maps from the page that holds the first loadable segment; that is where the image starts.
        const uint64_t start = segment.p_vaddr & search->pageMask;
        // Keeps the lowest page start. With 4096-byte pages, a segment at 0x400e10 starts at
        // 0x400000.
        linkedAddress = std::min(linkedAddress.value_or(start), start);
        if (segment.p_flags & PF_X)
            executableEnd = std::max<uint64_t>(executableEnd, segment.p_vaddr + segment.p_memsz);
    }
    if (!linkedAddress)
        return 0;
    // The loader reports an offset, not a start: a program linked at 0x400000 and not moved has
    // offset 0 and load address 0x400000.
    const uint64_t loadAddress = image->dlpi_addr + *linkedAddress;
    if (!search->loadAddresses.contains(loadAddress))
        return 0;
    // The loader gives the main program an empty name on glibc, so it is recognized by its program
    // headers, whose address the kernel passes in AT_PHDR.
    const bool isMainProgram = reinterpret_cast<uintptr_t>(image->dlpi_phdr) == getauxval(AT_PHDR);
    RoreDedBinaryImageInfo info;
    const bool named = image->dlpi_name && *image->dlpi_name;
    info.name = isMainProgram || named ? loadedImagePath(image->dlpi_name) : "unknown";
    info.uuid = buildId(*image);
    info.vmAddress = *linkedAddress;
    info.address = loadAddress;
    // With linked address 0x400000 and an executable segment at 0x401000 of 0x2345 bytes, the size
    // is 0x3345. Without an executable segment it is 0.
    info.size = executableEnd > *linkedAddress ? executableEnd - *linkedAddress : 0;
    search->images.push_back(std::move(info));
    // Zero tells dl_iterate_phdr to go on; any other value would end the walk.
    return 0;
}

// Adds the load address that the frame's "image_addr" names, when it names one.
void collectImageAddress(const RoreDedProperties& frame, std::unordered_set<uint64_t>& loadAddresses)
{
    const auto found = frame.find("image_addr");
    if (found == frame.end())
        return;
    if (const auto* text = found->second.getIf<std::string>())
        if (const std::optional<uint64_t> address = parseHexAddressText(*text))
            loadAddresses.insert(*address);
}

// The entry's "stacktrace" "frames" when that is a list of dictionaries; null otherwise.
const RoreDedArray* framesOfEntry(const RoreDedProperties& entry)
{
    const auto stacktrace = entry.find("stacktrace");
    if (stacktrace == entry.end())
        return nullptr;
    const auto* dictionary = stacktrace->second.getIf<RoreDedProperties>();
    return dictionary ? dictionaryList(*dictionary, "frames") : nullptr;
}

RoreDedArray imageDictionaries(const std::unordered_set<uint64_t>& loadAddresses)
{
    RoreDedArray images;
    for (const RoreDedBinaryImageInfo& image : getImages(loadAddresses))
        images.emplace_back(image.toDictionary());
    return images;
}

} // namespace

std::vector<RoreDedBinaryImageInfo> getImages(const std::unordered_set<uint64_t>& loadAddresses)
{
    if (loadAddresses.empty())
        return {};
    // The page size is a power of two, so inverting size minus one clears the offset within a
    // page: 4096 gives a mask without the low 12 bits.
    Search search{loadAddresses, ~(static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) - 1), {}};
    dl_iterate_phdr(visitImage, &search);
    return std::move(search.images);
}

RoreDedArray getDebugImages(const std::vector<RoreDedProperties>& frames)
{
    std::unordered_set<uint64_t> loadAddresses;
    for (const RoreDedProperties& frame : frames)
        collectImageAddress(frame, loadAddresses);
    return imageDictionaries(loadAddresses);
}

RoreDedArray getDebugImagesFromExceptions(const std::vector<RoreDedProperties>& exceptions)
{
    std::unordered_set<uint64_t> loadAddresses;
    // The frames can be dereferenced as dictionaries without a test because dictionaryList rejects
    // a list holding anything else.
    for (const RoreDedProperties& exception : exceptions)
        if (const RoreDedArray* frames = framesOfEntry(exception))
            for (const RoreDedValue& frame : *frames)
                collectImageAddress(*frame.getIf<RoreDedProperties>(), loadAddresses);
    return imageDictionaries(loadAddresses);
}

} // namespace RoreDedDebugImageProvider
