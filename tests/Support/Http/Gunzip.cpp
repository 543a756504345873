/*
 * Inflates a gzip stream held in memory through a fixed buffer, giving the bytes only if zlib
 * reaches the stream's end.
 */
#include "Support/Http/Gunzip.h"

#include <zlib.h>

std::optional<std::string> gunzipped(std::string_view compressed)
{
    z_stream stream{};
    // 16 + window bits: a gzip wrapper, not zlib's own.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string plain;
    char buffer[16384];
    int result = Z_OK;
    // Input that is empty or cut short ends the loop too: inflate can make no progress and returns
    // Z_BUF_ERROR, which gives nullopt below.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        plain.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        return std::nullopt;
    return plain;
}
