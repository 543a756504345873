#include "RoreDed/Utils/Gzip.h"

#include "RoreDed/Utils/RoreDedValue.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace {

// The output buffer grows by this much whenever zlib has filled it.
constexpr size_t outputChunkSize = 16384;
constexpr int memoryLevel = 9;

GzipError::Kind kindOfStatus(int32_t code)
{
    switch (code) {
    case Z_STREAM_ERROR:
        return GzipError::Kind::stream;
    case Z_DATA_ERROR:
        return GzipError::Kind::data;
    case Z_MEM_ERROR:
        return GzipError::Kind::memory;
    case Z_BUF_ERROR:
        return GzipError::Kind::buffer;
    case Z_VERSION_ERROR:
        return GzipError::Kind::version;
    default:
        return GzipError::Kind::unknown;
    }
}

} // namespace

GzipError::GzipError(int32_t code, const char* zlibMessage)
    : kind(kindOfStatus(code))
    , code(code)
    , message(zlibMessage && roreded::isValidUTF8(zlibMessage) ? zlibMessage : "Unknown gzip error")
{
}

RoreDedExpected<RoreDedData, GzipError> gzipped(const RoreDedData& data, CompressionLevel level, int32_t wBits)
{
    if (data.empty())
        return RoreDedData();

    z_stream stream{};
    int status = deflateInit2(&stream, level.rawValue, Z_DEFLATED, wBits, memoryLevel, Z_DEFAULT_STRATEGY);
    if (status != Z_OK)
        return GzipError(status, stream.msg);

    // zlib counts what it has read and written; each call resumes from there. Input beyond what one call can
    // take (4 GiB) is handed over in pieces, and only the last piece finishes the stream.
    constexpr size_t largestPiece = std::numeric_limits<uInt>::max();
    RoreDedData output;
    do {
        if (stream.total_out >= output.size())
            output.resize(output.size() + outputChunkSize);
        size_t remainingInput = data.size() - stream.total_in;
        stream.next_in = const_cast<Bytef*>(data.data() + stream.total_in);
        stream.avail_in = static_cast<uInt>(std::min(remainingInput, largestPiece));
        stream.next_out = output.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(output.size() - stream.total_out);
        status = deflate(&stream, remainingInput <= largestPiece ? Z_FINISH : Z_NO_FLUSH);
    } while (status == Z_OK);

    GzipError failure(status, stream.msg);
    if (deflateEnd(&stream) != Z_OK || status != Z_STREAM_END)
        return failure;
    output.resize(stream.total_out);
    return output;
}
