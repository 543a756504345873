#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Reads tags out of a classic TIFF structure in memory (a TIFF file, or the EXIF block of a JPEG or PNG) without
// trusting any offset: every read is bounds-checked and a malformed structure simply yields nothing.
class TiffStructure {
public:
    explicit TiffStructure(std::span<const uint8_t> bytes);

    bool valid() const { return m_valid; }
    uint32_t firstDirectory() const { return m_firstDirectory; }

    // The directory after `directory` in the chain, or nothing at its end.
    std::optional<uint32_t> nextDirectory(uint32_t directory) const;

    // The first value of an integer tag (BYTE, SHORT or LONG), if the directory has it.
    std::optional<uint32_t> integerTag(uint32_t directory, uint16_t tag) const;

    // All values of an integer tag, at most `limit` of them (used for lists of sub-directory offsets).
    std::vector<uint32_t> integerTagValues(uint32_t directory, uint16_t tag, std::size_t limit) const;

    bool hasTag(uint32_t directory, uint16_t tag) const;

private:
    struct Entry {
        uint16_t type = 0;
        uint32_t count = 0;
        uint32_t valueOffset = 0; // where the values start in `m_bytes`
    };
    std::optional<Entry> findEntry(uint32_t directory, uint16_t tag) const;
    std::optional<uint16_t> read16(std::size_t offset) const;
    std::optional<uint32_t> read32(std::size_t offset) const;

    std::span<const uint8_t> m_bytes;
    bool m_littleEndian = true;
    bool m_valid = false;
    uint32_t m_firstDirectory = 0;
};

// The orientation tag (1...8) of an EXIF block ("Exif\0\0" followed by a TIFF structure, or the bare structure).
std::optional<uint32_t> exifOrientation(std::span<const uint8_t> exif);
