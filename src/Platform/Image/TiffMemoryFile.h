#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tiffio.h>

// Closes libtiff's handle with the pointer that owns it.
struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffPointer = std::unique_ptr<TIFF, TiffCloser>;

// Bytes in memory as a file for libtiff's client interface. A file made on existing bytes is read only; one made
// for writing grows a buffer of its own. Writes land at the current position, since libtiff seeks back to patch
// offsets; reads past the end find nothing.
class TiffMemoryFile {
public:
    // Reads `bytes`, which must outlive the file.
    explicit TiffMemoryFile(std::span<const uint8_t> bytes) : m_readable(bytes) {}
    // Writes into its own buffer.
    TiffMemoryFile() : m_writable(true) {}
    TiffMemoryFile(const TiffMemoryFile&) = delete;
    TiffMemoryFile& operator=(const TiffMemoryFile&) = delete;

    // libtiff on this file in `mode` ("r..." or "w..."); null when it refuses. Close it before taking the bytes.
    TIFF* open(const char* mode, TIFFOpenOptions* options);

    std::vector<uint8_t> takeWritten() { return std::move(m_written); }

private:
    std::span<const uint8_t> contents() const;

    static tmsize_t read(thandle_t handle, void* destination, tmsize_t size);
    static tmsize_t write(thandle_t handle, void* source, tmsize_t size);
    static toff_t seek(thandle_t handle, toff_t offset, int whence);
    static int close(thandle_t handle);
    static toff_t size(thandle_t handle);
    static int map(thandle_t handle, void** base, toff_t* size);
    static void unmap(thandle_t handle, void* base, toff_t size);

    std::span<const uint8_t> m_readable;
    std::vector<uint8_t> m_written;
    bool m_writable = false;
    uint64_t m_position = 0;
};
