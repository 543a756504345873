#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/HeifGridWriter.h"
#include "Platform/Image/HeifTileForecast.h"
#include "Platform/Image/ParallelWork.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <libheif/heif.h>

namespace {

// libheif registers its codec plugins on the first heif_init. The count is never released: the plugins stay
// loaded for the life of the process, which also keeps them there for anyone else in it who uses libheif.
bool libheifReady()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = heif_init(nullptr).code == heif_error_Ok; });
    return ready;
}

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct EncoderRelease {
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct ImageRelease {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsFree {
    void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};

bool succeeded(heif_error error)
{
    return error.code == heif_error_Ok;
}

heif_error appendBytes(heif_context*, const void* data, size_t size, void* userData)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(userData);
    try {
        const auto* first = static_cast<const uint8_t*>(data);
        bytes->insert(bytes->end(), first, first + size);
    } catch (const std::bad_alloc&) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// The pixels of the `width` × `height` area at (`left`, `top`) of the bitmap in a libheif image of the same
// layout, with the ICC profile attached. Where the area reaches past the bitmap, its last column and row repeat:
// a grid's edge tiles are whole tiles.
std::unique_ptr<heif_image, ImageRelease> heifImageFrom(const Bitmap& image, int32_t left, int32_t top, int32_t width,
                                                       int32_t height)
{
    heif_image* created = nullptr;
    const heif_chroma chroma = image.hasAlpha() ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (!succeeded(heif_image_create(width, height, heif_colorspace_RGB, chroma, &created))) {
        return nullptr;
    }
    std::unique_ptr<heif_image, ImageRelease> heifImage(created);
    if (!succeeded(heif_image_add_plane(created, heif_channel_interleaved, width, height, 8))) {
        return nullptr;
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(created, heif_channel_interleaved, &stride);
    if (!plane) {
        return nullptr;
    }
    const std::size_t channels = image.channels();
    const int32_t copiedWidth = std::min(width, image.width - left);
    const std::size_t copiedBytes = static_cast<std::size_t>(copiedWidth) * channels;
    for (int32_t y = 0; y < height; ++y) {
        const int32_t sourceY = std::min(top + y, image.height - 1);
        const uint8_t* source = image.pixels.data() + static_cast<std::size_t>(sourceY) * image.rowBytes()
                                + static_cast<std::size_t>(left) * channels;
        uint8_t* row = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        std::memcpy(row, source, copiedBytes);
        for (std::size_t x = copiedBytes; x < static_cast<std::size_t>(width) * channels; x += channels) {
            std::memcpy(row + x, row + copiedBytes - channels, channels);
        }
    }
    const std::span<const uint8_t> iccProfile = rgbIccProfile(image);
    if (!iccProfile.empty()
        && !succeeded(heif_image_set_raw_color_profile(created, "prof", iccProfile.data(), iccProfile.size()))) {
        return nullptr;
    }
    return heifImage;
}

// How one libheif encoding is run: a whole picture leaves x265 its own threading; a grid's tile, one of several
// encoded at once, gets a fixed share of the cores and a single frame encoder, which only a video needs more of.
// The share does not change the bytes: x265's wavefront rows give the same stream on any number of threads, and
// the lookahead, which could depend on it, is kept in one slice.
struct EncoderThreads {
    int poolThreads = 0; // 0: x265 chooses
};

EncodedImage encodeArea(const Bitmap& image, int32_t left, int32_t top, int32_t width, int32_t height,
                        int qualityPercent, EncoderThreads threads)
{
    // x265's threads allocate in their own malloc arenas; what one encoding freed there would otherwise stay with
    // the process and add to the next encoding's peak.
    struct TrimAfterwards {
        ~TrimAfterwards() { malloc_trim(0); }
    } trim;
    if (!libheifReady()) {
        return std::nullopt;
    }
    try {
        const std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
        if (!context) {
            return std::nullopt;
        }
        heif_encoder* createdEncoder = nullptr;
        if (!succeeded(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &createdEncoder))) {
            return std::nullopt;
        }
        const std::unique_ptr<heif_encoder, EncoderRelease> encoder(createdEncoder);
        if (!succeeded(heif_encoder_set_lossless(createdEncoder, 0))
            || !succeeded(heif_encoder_set_lossy_quality(createdEncoder, qualityPercent))) {
            return std::nullopt;
        }
        // libheif picks x265's "slow" preset, which spends some 14 s on a 20-megapixel photo on eight cores;
        // x265's own default, "medium", takes half of that for about 8% more bytes at the same quality. A size
        // target encodes a picture seven times or more, so the faster preset is the one a person can wait for.
        // It only sets speed: should this x265 not know it, the encoding goes on with the library's choice.
        heif_encoder_set_parameter_string(createdEncoder, "preset", "medium");
        // Threading only: refused, x265 would choose itself.
        if (threads.poolThreads > 0) {
            const std::string poolThreads = std::to_string(threads.poolThreads);
            heif_encoder_set_parameter_string(createdEncoder, "x265:pools", poolThreads.c_str());
            heif_encoder_set_parameter_string(createdEncoder, "x265:frame-threads", "1");
            heif_encoder_set_parameter_string(createdEncoder, "x265:lookahead-slices", "0");
        }
        const auto heifImage = heifImageFrom(image, left, top, width, height);
        if (!heifImage) {
            return std::nullopt;
        }
        const std::unique_ptr<heif_encoding_options, OptionsFree> options(heif_encoding_options_alloc());
        if (!options) {
            return std::nullopt;
        }
        options->save_alpha_channel = image.hasAlpha() ? 1 : 0;
        if (!succeeded(
                heif_context_encode_image(context.get(), heifImage.get(), createdEncoder, options.get(), nullptr))) {
            return std::nullopt;
        }
        std::vector<uint8_t> bytes;
        heif_writer writer{1, appendBytes};
        if (!succeeded(heif_context_write(context.get(), &writer, &bytes))) {
            return std::nullopt;
        }
        return bytes;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Pictures larger than one tile are encoded as a grid of tiles, each a picture of its own to x265: its working
// memory (about 13 bytes a pixel of what it encodes) then follows the tile, not the photo, and the tiles spread
// over the cores. Tiles are at most this many pixels a side: large enough that their seams cost little.
constexpr int32_t largestTileSide = 1024;
// libheif wraps a picture smaller than this a side in a grid of its own, which cannot be a tile.
constexpr int32_t smallestTileSide = 64;
// Working memory of one tile's encoding per pixel: x265's frame and analysis data, libheif's RGB and YCbCr copies.
constexpr std::size_t tileBytesPerPixel = 20;

struct TileGrid {
    HeifGridLayout layout;
    int32_t tileWidth = 0;
    int32_t tileHeight = 0;
};

// The grid for a picture, with tiles as even in size as a multiple of 8 pixels allows (x265 codes in blocks of
// 8) and no smaller than the smallest tile. Nothing when the picture is one tile or has an alpha channel, whose
// grid libheif could not carry.
std::optional<TileGrid> tileGridFor(const Bitmap& image)
{
    const auto tilesAcross = [](int32_t side) { return (side + largestTileSide - 1) / largestTileSide; };
    const auto tileSide = [](int32_t side, int32_t tiles) {
        return std::max(smallestTileSide, ((side + tiles - 1) / tiles + 7) / 8 * 8);
    };
    const int32_t columns = tilesAcross(image.width);
    const int32_t rows = tilesAcross(image.height);
    if (image.hasAlpha() || columns * rows == 1) {
        return std::nullopt;
    }
    TileGrid grid;
    grid.layout = {static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height),
                   static_cast<uint32_t>(columns), static_cast<uint32_t>(rows)};
    grid.tileWidth = tileSide(image.width, columns);
    grid.tileHeight = tileSide(image.height, rows);
    return grid;
}

// How many tiles are encoded at once: three for every four cores, within the memory the engine allows any
// parallel work. Each gets two x265 threads (see x265ThreadsPerTile), so fewer tiles hold less memory while the
// cores stay as busy.
unsigned tileWorkerCount(const Bitmap& image, const TileGrid& grid)
{
    const std::size_t perTile =
        static_cast<std::size_t>(grid.tileWidth) * static_cast<std::size_t>(grid.tileHeight) * tileBytesPerPixel;
    return jobsWithinMemory(image.pixels.size(), perTile, std::max(1u, imageWorkerCount() * 3 / 4));
}

// x265 threads for each of `workerCount` tiles encoded at once: two threads a core between them, so that a tile's
// wavefront rows take up the cores the others leave while a probe's last tiles finish, but no more than the cores.
int x265ThreadsPerTile(unsigned workerCount)
{
    const unsigned cores = imageWorkerCount();
    return static_cast<int>(std::clamp(2 * cores / std::max(1u, workerCount), 1u, cores));
}

// How far past the limit the tiles under way are expected to take the coded data before no new tile is started
// while they finish: far enough that a forecast a little off rarely leaves cores idle on an encoding that fits.
constexpr double settlingMargin = 1.1;

// One encoding of a grid, shared by the workers that encode its tiles.
struct GridEncoding {
    std::mutex mutex;
    std::condition_variable tileDone;
    std::vector<int> order;
    std::size_t started = 0;
    std::vector<HeifCodedImage> tiles;
    std::vector<std::optional<std::size_t>> codedSizes;
    std::size_t codedBytes = 0;
    double codedWeight = 0;
    int tilesUnderWay = 0;
    double weightUnderWay = 0;
    bool failed = false;

    // Whether the tiles under way, at the size per weight of those finished, will take the data over the limit.
    bool expectedOverOnceUnderWayFinish(std::size_t sizeLimit) const
    {
        if (tilesUnderWay == 0 || codedWeight <= 0) {
            return false;
        }
        const double bytesPerWeight = static_cast<double>(codedBytes) / codedWeight;
        const double expected = static_cast<double>(codedBytes) + weightUnderWay * bytesPerWeight;
        return expected > static_cast<double>(sizeLimit) * settlingMargin;
    }
};

// Encodes the grid's tiles, the largest expected first, until the coded data alone exceeds the limit, which
// settles the encoding: then the rest need not be encoded. While the tiles under way are expected to settle it, no
// new one is started, so that few tiles are encoded in vain. Neither order nor timing changes any tile's bytes.
std::optional<LimitedEncoding> encodeGrid(const Bitmap& image, const TileGrid& grid, int qualityPercent,
                                          std::size_t sizeLimit, unsigned workerCount, HeifTileForecast& forecast)
{
    const int columns = static_cast<int>(grid.layout.columns);
    const std::size_t tileCount = static_cast<std::size_t>(columns) * grid.layout.rows;
    GridEncoding encoding;
    encoding.order = forecast.largestFirst();
    encoding.tiles.resize(tileCount);
    encoding.codedSizes.resize(tileCount);
    // Until a tile of this encoding is finished, its size per weight is unknown: half as many tiles start, with
    // twice the threads each, so that an encoding far over the limit is told from fewer tiles at the same speed.
    const unsigned firstWave = std::max(1u, workerCount / 2);
    const auto encodeTiles = [&](int, unsigned) {
        std::unique_lock lock(encoding.mutex);
        while (!encoding.failed && encoding.codedBytes <= sizeLimit && encoding.started < tileCount) {
            const unsigned wave = encoding.codedWeight > 0 ? workerCount : firstWave;
            if (static_cast<unsigned>(encoding.tilesUnderWay) >= wave
                || encoding.expectedOverOnceUnderWayFinish(sizeLimit)) {
                encoding.tileDone.wait(lock);
                continue;
            }
            const int tile = encoding.order[encoding.started++];
            const EncoderThreads threads{x265ThreadsPerTile(wave)};
            const double weight = forecast.weight(tile);
            ++encoding.tilesUnderWay;
            encoding.weightUnderWay += weight;
            lock.unlock();
            std::optional<HeifCodedImage> coded;
            try {
                const int32_t left = tile % columns * grid.tileWidth;
                const int32_t top = tile / columns * grid.tileHeight;
                const EncodedImage file =
                    encodeArea(image, left, top, grid.tileWidth, grid.tileHeight, qualityPercent, threads);
                coded = file ? readHeifCodedImage(*file) : std::nullopt;
            } catch (const std::bad_alloc&) {
            }
            lock.lock();
            --encoding.tilesUnderWay;
            encoding.weightUnderWay -= weight;
            if (coded) {
                encoding.codedBytes += coded->data.size();
                encoding.codedWeight += weight;
                encoding.codedSizes[static_cast<std::size_t>(tile)] = coded->data.size();
                encoding.tiles[static_cast<std::size_t>(tile)] = std::move(*coded);
            } else {
                encoding.failed = true;
            }
            encoding.tileDone.notify_all();
        }
    };
    runInParallel(static_cast<int>(workerCount), workerCount, encodeTiles);
    if (encoding.failed) {
        return std::nullopt;
    }
    forecast.observe(encoding.codedSizes);
    if (encoding.codedBytes > sizeLimit) {
        return LimitedEncoding{true, {}};
    }
    std::optional<std::vector<uint8_t>> bytes = writeHeifGrid(grid.layout, encoding.tiles);
    if (!bytes) {
        return std::nullopt;
    }
    return LimitedEncoding::judged(std::move(*bytes), sizeLimit);
}

// A HEIC encoding against a size limit; `forecast` carries what earlier encodings of the picture learnt of its
// tiles, and is begun on the first.
std::optional<LimitedEncoding> encodeWithinLimit(const Bitmap& image, int qualityPercent, std::size_t sizeLimit,
                                                 unsigned tileWorkers, std::optional<HeifTileForecast>& forecast)
{
    if (const std::optional<TileGrid> grid = tileGridFor(image)) {
        const unsigned workers = tileWorkers > 0 ? tileWorkers : tileWorkerCount(image, *grid);
        if (!forecast) {
            forecast.emplace(image, static_cast<int>(grid->layout.columns), static_cast<int>(grid->layout.rows),
                             grid->tileWidth, grid->tileHeight);
        }
        return encodeGrid(image, *grid, qualityPercent, sizeLimit, workers, *forecast);
    }
    EncodedImage bytes = encodeArea(image, 0, 0, image.width, image.height, qualityPercent, {});
    if (!bytes) {
        return std::nullopt;
    }
    return LimitedEncoding::judged(std::move(*bytes), sizeLimit);
}

} // namespace

std::optional<LimitedEncoding> encodeHeicWithin(const Bitmap& image, int qualityPercent, std::size_t sizeLimit,
                                                unsigned tileWorkers)
{
    std::optional<HeifTileForecast> forecast;
    return encodeWithinLimit(image, qualityPercent, sizeLimit, tileWorkers, forecast);
}

std::optional<LimitedEncoding> HeicQualitySweep::encodeWithin(int qualityPercent, std::size_t sizeLimit)
{
    std::lock_guard lock(m_mutex);
    return encodeWithinLimit(m_image, qualityPercent, sizeLimit, 0, m_forecast);
}

EncodedImage encodeHeic(const Bitmap& image, int qualityPercent)
{
    std::optional<LimitedEncoding> encoding =
        encodeHeicWithin(image, qualityPercent, std::numeric_limits<std::size_t>::max(), 0);
    if (!encoding) {
        return std::nullopt;
    }
    return std::move(encoding->bytes);
}
