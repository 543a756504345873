#include "RDCrashReporter/Source/Async/RDCrashAsyncElfSymbols.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbols.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_NOTE = 7;
constexpr std::uint32_t NT_GNU_BUILD_ID = 3;
// Bounds kept for one image: the largest libraries list a few hundred thousand functions.
constexpr std::uint64_t kMaximumSymbols = 1U << 20;
constexpr std::uint64_t kMaximumTableBytes = 256U << 20;
// Where the distribution installs detached debug files, by build identifier.
constexpr const char* kDebugFileDirectory = "/usr/lib/debug/.build-id/";

// A function whose name is still read from the table it came from.
struct Candidate {
    std::uint64_t start;
    std::uint64_t size;
    std::string_view name;
};

// Keeps a function under its name without a version suffix ("name@@VERSION"), cut to what a report holds.
void addFunction(const rdcrash_async_elf_symbol_entry* entry, const char* name, std::size_t length,
                 std::vector<Candidate>* candidates) {
    if (const void* at = std::memchr(name, '@', length)) {
        length = static_cast<std::size_t>(static_cast<const char*>(at) - name);
    }
    if (length != 0) {
        const std::size_t kept = std::min<std::size_t>(length, RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM);
        candidates->push_back(Candidate{entry->value, entry->size, std::string_view(name, kept)});
    }
}

// Sorts the functions by start and copies them with their names into the image's read-only table. Among aliases
// the name that sorts last byte by byte is kept, the one a debugger shows, with the longest size among them.
void buildTable(rdcrash_async_elf_symbols* symbols, std::vector<Candidate>* candidates) {
    std::sort(candidates->begin(), candidates->end(), [](const Candidate& left, const Candidate& right) {
        return left.start != right.start ? left.start < right.start : left.name > right.name;
    });
    std::vector<rdcrash_async_elf_symbol> kept;
    std::string names;
    for (const Candidate& candidate : *candidates) {
        if (!kept.empty() && kept.back().start == candidate.start) {
            kept.back().size = std::max(kept.back().size, candidate.size);
            continue;
        }
        kept.push_back(rdcrash_async_elf_symbol{candidate.start, candidate.size, names.size()});
        names += candidate.name;
        names += '\0';
    }
    const std::uint64_t tableBytes = kept.size() * sizeof(rdcrash_async_elf_symbol);
    const std::uint64_t size = tableBytes + names.size();
    if (kept.empty() || kept.size() > kMaximumSymbols || size > kMaximumTableBytes) {
        return;
    }
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    std::memcpy(mapping, kept.data(), tableBytes);
    std::memcpy(static_cast<char*>(mapping) + tableBytes, names.data(), names.size());
    // Read-only from here on: no stray write of the dying process can change what a crash report names.
    mprotect(mapping, size, PROT_READ);
    symbols->mapping = mapping;
    symbols->mapping_size = size;
    symbols->symbols = static_cast<const rdcrash_async_elf_symbol*>(mapping);
    symbols->count = kept.size();
    symbols->names = static_cast<const char*>(mapping) + tableBytes;
    symbols->names_size = names.size();
}

struct DynamicTable {
    rdcrash_async_elf_symbols* symbols;
    std::vector<Candidate> candidates;
};

void addDynamicFunction(const rdcrash_async_elf_symbol_entry* entry, const char* name, void* context) {
    addFunction(entry, name, std::strlen(name), &static_cast<DynamicTable*>(context)->candidates);
}

// The dynamic table's names are readable only until the walk ends.
void buildDynamicTable(void* context) {
    auto* table = static_cast<DynamicTable*>(context);
    buildTable(table->symbols, &table->candidates);
}

// An open file's bytes at [offset, + size), or false when they are not all there.
bool readAt(int descriptor, std::uint64_t fileSize, std::uint64_t offset, std::uint64_t size,
            std::vector<std::uint8_t>* bytes) {
    if (offset > fileSize || size > fileSize - offset || size > kMaximumTableBytes) {
        return false;
    }
    bytes->resize(size);
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t read = pread(descriptor, bytes->data() + done, size - done, static_cast<off_t>(offset + done));
        if (read <= 0) {
            return false;
        }
        done += static_cast<std::uint64_t>(read);
    }
    return true;
}

struct SectionHeader {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint64_t entrySize = 0;
};

// The ELF file whose functions name an image: it must be of the image's kind and carry its build identifier.
class ElfFile {
public:
    ElfFile(const rdcrash_async_elf* image, const std::string& path) : m_image(image) {
        // Without blocking: a name without a path (the vDSO's) is looked for in the working directory, where a pipe
        // of that name would wait for a writer.
        m_descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat status {};
        if (m_descriptor < 0 || fstat(m_descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
            return;
        }
        m_size = static_cast<std::uint64_t>(status.st_size);
        m_valid = readSections() && matchesImage();
    }
    ~ElfFile() {
        if (m_descriptor >= 0) {
            close(m_descriptor);
        }
    }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    bool valid() const { return m_valid; }
    const std::vector<std::uint8_t>& buildId() const { return m_buildId; }

    // False when the file has no full symbol table or it cannot be read whole. The names stay readable while the
    // file is open.
    bool readFunctions(std::vector<Candidate>* candidates) {
        const std::uint64_t entrySize = m_image->is64 ? 24 : 16;
        for (const SectionHeader& table : m_sections) {
            if (table.type != SHT_SYMTAB || table.link >= m_sections.size() || table.entrySize < entrySize) {
                continue;
            }
            const SectionHeader& strings = m_sections[table.link];
            std::vector<std::uint8_t> entries;
            std::vector<std::uint8_t>& names = m_names;
            if (table.size / table.entrySize > kMaximumSymbols
                || !readAt(m_descriptor, m_size, table.offset, table.size, &entries)
                || !readAt(m_descriptor, m_size, strings.offset, strings.size, &names)) {
                return false;
            }
            // Counted, not stepped through: a damaged entry size cannot wrap a step back before the entries.
            const std::uint64_t count = entries.size() / table.entrySize;
            for (std::uint64_t index = 0; index < count; index++) {
                rdcrash_async_elf_symbol_entry entry{};
                rdcrash_async_elf_decode_symbol(m_image, entries.data() + index * table.entrySize, &entry);
                if (rdcrash_async_elf_symbol_is_function(&entry) && entry.name < names.size()) {
                    const auto* name = reinterpret_cast<const char*>(names.data()) + entry.name;
                    const std::size_t length = strnlen(name, names.size() - entry.name);
                    if (length < names.size() - entry.name) {
                        addFunction(&entry, name, length, candidates);
                    }
                }
            }
            return true;
        }
        return false;
    }

private:
    std::uint16_t read16(const std::uint8_t* at) const {
        std::uint16_t value = 0;
        std::memcpy(&value, at, 2);
        return m_image->byteorder->swap16(value);
    }
    std::uint32_t read32(const std::uint8_t* at) const {
        std::uint32_t value = 0;
        std::memcpy(&value, at, 4);
        return m_image->byteorder->swap32(value);
    }
    std::uint64_t readWord(const std::uint8_t* at) const {
        if (!m_image->is64) {
            return read32(at);
        }
        std::uint64_t value = 0;
        std::memcpy(&value, at, 8);
        return m_image->byteorder->swap64(value);
    }

    bool readSections() {
        std::vector<std::uint8_t> header;
        if (!readAt(m_descriptor, m_size, 0, m_image->is64 ? 64 : 52, &header)
            || std::memcmp(header.data(), "\x7f" "ELF", 4) != 0
            || header[4] != (m_image->is64 ? 2 : 1)
            || m_image->byteorder != (header[5] == 1 ? rdcrash_async_byteorder_little_endian()
                                                     : rdcrash_async_byteorder_big_endian())
            || read16(header.data() + 18) != m_image->machine) {
            return false;
        }
        const std::uint64_t tableOffset = readWord(header.data() + (m_image->is64 ? 40 : 32));
        const std::uint16_t entrySize = read16(header.data() + (m_image->is64 ? 58 : 46));
        const std::uint16_t count = read16(header.data() + (m_image->is64 ? 60 : 48));
        std::vector<std::uint8_t> table;
        if (entrySize < (m_image->is64 ? 64 : 40)
            || !readAt(m_descriptor, m_size, tableOffset, std::uint64_t{entrySize} * count, &table)) {
            return false;
        }
        for (std::uint16_t index = 0; index < count; index++) {
            const std::uint8_t* at = table.data() + std::uint64_t{index} * entrySize;
            SectionHeader section;
            section.type = read32(at + 4);
            if (m_image->is64) {
                section.offset = readWord(at + 24);
                section.size = readWord(at + 32);
                section.link = read32(at + 40);
                section.entrySize = readWord(at + 56);
            } else {
                section.offset = read32(at + 16);
                section.size = read32(at + 20);
                section.link = read32(at + 24);
                section.entrySize = read32(at + 36);
            }
            m_sections.push_back(section);
        }
        return true;
    }

    // The file's GNU build identifier must begin with the image's.
    bool matchesImage() {
        for (const SectionHeader& section : m_sections) {
            std::vector<std::uint8_t> notes;
            if (section.type != SHT_NOTE || !readAt(m_descriptor, m_size, section.offset, section.size, &notes)) {
                continue;
            }
            for (std::uint64_t at = 0; notes.size() - at >= 12 && at < notes.size();) {
                const std::uint64_t nameSize = read32(notes.data() + at);
                const std::uint64_t descriptionSize = read32(notes.data() + at + 4);
                const std::uint64_t namePadded = (nameSize + 3) & ~std::uint64_t{3};
                const std::uint64_t description = at + 12 + namePadded;
                if (description > notes.size() || descriptionSize > notes.size() - description) {
                    break;
                }
                if (read32(notes.data() + at + 8) == NT_GNU_BUILD_ID && nameSize == 4
                    && std::memcmp(notes.data() + at + 12, "GNU", 4) == 0) {
                    m_buildId.assign(notes.begin() + static_cast<std::ptrdiff_t>(description),
                                     notes.begin() + static_cast<std::ptrdiff_t>(description + descriptionSize));
                }
                at = description + ((descriptionSize + 3) & ~std::uint64_t{3});
            }
        }
        const std::size_t compared = std::min<std::size_t>(m_buildId.size(), sizeof m_image->uuid);
        return m_image->has_uuid && compared != 0 && std::memcmp(m_buildId.data(), m_image->uuid, compared) == 0;
    }

    const rdcrash_async_elf* m_image;
    int m_descriptor = -1;
    std::uint64_t m_size = 0;
    bool m_valid = false;
    std::vector<SectionHeader> m_sections;
    std::vector<std::uint8_t> m_buildId;
    std::vector<std::uint8_t> m_names;
};

std::string debugFilePath(const std::vector<std::uint8_t>& buildId) {
    static const char digits[] = "0123456789abcdef";
    std::string path = kDebugFileDirectory;
    for (std::size_t index = 0; index < buildId.size(); index++) {
        path += digits[buildId[index] >> 4];
        path += digits[buildId[index] & 0xF];
        if (index == 0) {
            path += '/';
        }
    }
    return path + ".debug";
}

// The full table of the image's file, else of its detached debug file; false when neither has functions.
bool buildFileTable(rdcrash_async_elf_symbols* symbols, const rdcrash_async_elf* image) {
    ElfFile file(image, image->name);
    if (!file.valid()) {
        return false;
    }
    std::vector<Candidate> candidates;
    if (!file.readFunctions(&candidates) || candidates.empty()) {
        candidates.clear();
        ElfFile debugFile(image, debugFilePath(file.buildId()));
        if (!debugFile.valid() || debugFile.buildId() != file.buildId() || !debugFile.readFunctions(&candidates)
            || candidates.empty()) {
            return false;
        }
        buildTable(symbols, &candidates);
        return true;
    }
    buildTable(symbols, &candidates);
    return true;
}

} // namespace

void rdcrash_nasync_elf_symbols_init(rdcrash_async_elf_symbols* symbols, const rdcrash_async_elf* image) {
    *symbols = rdcrash_async_elf_symbols{};
    symbols->bias = image->bias;
    if (!buildFileTable(symbols, image)) {
        DynamicTable table{symbols, {}};
        rdcrash_async_elf_for_each_dynamic_function(image, addDynamicFunction, buildDynamicTable, &table);
    }
}

void rdcrash_nasync_elf_symbols_free(rdcrash_async_elf_symbols* symbols) {
    if (symbols->mapping != nullptr) {
        munmap(symbols->mapping, symbols->mapping_size);
    }
    *symbols = rdcrash_async_elf_symbols{};
}
