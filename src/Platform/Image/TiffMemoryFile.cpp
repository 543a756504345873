/*
 * Backs libtiff's client I/O with memory: opening passes the object itself as the handle, and the
 * callbacks that need state cast it back. Reads, writes and seeks share one position, so each
 * continues where the last one left off. A writable file serves its own growing buffer, any other
 * the borrowed span.
 */
#include "Platform/Image/TiffMemoryFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace {
TiffMemoryFile& fileOf(thandle_t handle)
{
    return *static_cast<TiffMemoryFile*>(handle);
}
} // namespace

TIFF* TiffMemoryFile::open(const char* mode, TIFFOpenOptions* options)
{
    return TIFFClientOpenExt("memory", mode, this, read, write, seek, close, size, map, unmap, options);
}

std::span<const uint8_t> TiffMemoryFile::contents() const
{
    return m_writable ? std::span<const uint8_t>(m_written) : m_readable;
}

tmsize_t TiffMemoryFile::read(thandle_t handle, void* destination, tmsize_t size)
{
    TiffMemoryFile& file = fileOf(handle);
    const std::span<const uint8_t> bytes = file.contents();
    if (size <= 0 || file.m_position >= bytes.size())
        return 0;
    // A request that crosses the end is shortened: with 10 bytes, position 8 and size 4, it copies
    // and returns 2.
    const auto count = std::min<uint64_t>(static_cast<uint64_t>(size), bytes.size() - file.m_position);
    std::memcpy(destination, bytes.data() + file.m_position, count);
    file.m_position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t TiffMemoryFile::write(thandle_t handle, void* source, tmsize_t size)
{
    TiffMemoryFile& file = fileOf(handle);
    // Checked before the addition so that `end` cannot wrap around.
    if (!file.m_writable || size < 0 ||
        file.m_position > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(size))
        return -1;
    const uint64_t end = file.m_position + static_cast<uint64_t>(size);
    try {
        // Patching earlier bytes leaves the size alone. A write beyond the end zero-fills the gap:
        // size 4, position 6 and 2 new bytes give size 8, with bytes 4 and 5 zero.
        if (end > file.m_written.size())
            file.m_written.resize(end);
    } catch (const std::bad_alloc&) {
        // Reported as a failed write, since an exception must not unwind through libtiff's C code.
        return -1;
    } catch (const std::length_error&) {
        return -1;
    }
    std::memcpy(file.m_written.data() + file.m_position, source, static_cast<std::size_t>(size));
    file.m_position = end;
    return size;
}

toff_t TiffMemoryFile::seek(thandle_t handle, toff_t offset, int whence)
{
    TiffMemoryFile& file = fileOf(handle);
    const uint64_t base = whence == SEEK_CUR ? file.m_position : whence == SEEK_END ? file.contents().size() : 0;
    // The position may land past the end; the next read then returns 0.
    file.m_position = base + offset;
    return file.m_position;
}

int TiffMemoryFile::close(thandle_t)
{
    return 0;
}

toff_t TiffMemoryFile::size(thandle_t handle)
{
    return fileOf(handle).contents().size();
}

// Mapping is declined: libtiff then reads through `read`, which never goes past the end.
int TiffMemoryFile::map(thandle_t, void**, toff_t*)
{
    return 0;
}

void TiffMemoryFile::unmap(thandle_t, void*, toff_t) {}
