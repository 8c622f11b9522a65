// The JPEG 2000 hook on OpenJPEG. Before OpenJPEG sees a byte, the codestream's headers are read
// here: its image must be the document's (size, one component, no wider than the allocated bits),
// and what the decoder would build for it (tiles, precincts, code-blocks, packet tables) must
// stay bounded, since a header of a few dozen bytes can otherwise ask for gigabytes. Each call
// then decodes on a codec of its own, strict about truncated data and silent: OpenJPEG's own
// messages go nowhere, only this file's sentences reach the caller. Nothing is shared between
// calls, so first frames may be decoded on several threads at once.
//
// This file must define nothing but the hook: a test links the other variant in its place.
#include "compressed_jpeg2000.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <openjpeg.h>
#include <optional>
#include <utility>
#include <vector>

namespace tagwright::dicomcore {
namespace {

const Error kNotCodestream{"JPEG 2000 首帧不是可识别的码流"};
const Error kBadHeader{"JPEG 2000 码流头无效"};
const Error kIncomplete{"JPEG 2000 码流不完整"};
const Error kSizeMismatch{"JPEG 2000 码流的图像尺寸与 Rows、Columns 不一致"};
const Error kNotGray{"JPEG 2000 码流不是单分量灰度图像"};
const Error kTooDeep{"JPEG 2000 码流的位深超过 Bits Allocated"};
const Error kTooComplex{"JPEG 2000 码流的图像坐标、分块、分辨率层级或码块数量超出快速预览范围"};
const Error kDecodeFailed{"JPEG 2000 码流解码失败"};
const Error kDecoderSetup{"JPEG 2000 解码器初始化失败"};

// What OpenJPEG may build for one first frame. A 16,777,216-pixel image in 128 x 128 tiles, in
// 8 x 8 code-blocks or with hundreds of quality layers, stays inside; a header built to exhaust
// memory does not. OpenJPEG keeps several kilobytes per tile, some hundreds of bytes per
// code-block and per precinct (the largest image in 8 x 8 code-blocks decodes in about 200 MB),
// and two bytes per (layer + 1) x resolution x largest precinct count of each tile.
constexpr std::uint64_t kMaxTiles = 4096;
constexpr std::uint64_t kMaxTileParts = 65536;
constexpr std::uint64_t kMaxCodeBlocks = std::uint64_t{1} << 18;
constexpr std::uint64_t kMaxPrecincts = std::uint64_t{1} << 18;
constexpr std::uint64_t kMaxPacketTable = std::uint64_t{1} << 24;
constexpr unsigned kMaxLevels = 32; // decomposition levels, as the standard allows
constexpr std::uint32_t kMaxCoordinate = std::numeric_limits<std::int32_t>::max();

constexpr std::uint16_t kSOC = 0xFF4F, kSIZ = 0xFF51, kCOD = 0xFF52, kCOC = 0xFF53, kSOT = 0xFF90,
                        kSOD = 0xFF93, kEOC = 0xFFD9;

std::uint16_t be16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t be32(ByteView b, std::size_t at) {
    return static_cast<std::uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
    return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Cells of a grid of 2^e that a non-empty interval [a0, a1) touches.
std::uint64_t cells(std::int64_t a0, std::int64_t a1, unsigned e) {
    if (a1 <= a0)
        return 0;
    const std::int64_t size = std::int64_t{1} << e;
    return static_cast<std::uint64_t>(ceilDiv(a1, size) - floorDiv(a0, size));
}

// A JP2 file (which some encoders wrapped frames in) carries the codestream in its 'jp2c' box.
// The colour boxes are ignored: the document says how its pixels are to be read.
Result<ByteView> codestreamOf(ByteView frame) {
    static constexpr std::array<std::uint8_t, 12> kJP2Signature = {
        0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    if (frame.size() >= 2 && be16(frame, 0) == kSOC)
        return frame;
    if (frame.size() < kJP2Signature.size() ||
        !std::equal(kJP2Signature.begin(), kJP2Signature.end(), frame.begin()))
        return kNotCodestream;
    std::size_t at = 0;
    while (fits(frame.size(), at, 8)) {
        std::uint64_t length = be32(frame, at);
        const std::uint32_t type = be32(frame, at + 4);
        std::size_t header = 8;
        if (length == 1) {
            if (!fits(frame.size(), at, 16))
                return kIncomplete;
            length = std::uint64_t{be32(frame, at + 8)} << 32 | be32(frame, at + 12);
            header = 16;
        } else if (length == 0) {
            length = frame.size() - at;
        }
        if (length < header)
            return kNotCodestream;
        if (length > frame.size() - at)
            return kIncomplete;
        if (type == 0x6A703263) // 'jp2c'
            return frame.subspan(at + header, static_cast<std::size_t>(length) - header);
        at += static_cast<std::size_t>(length);
    }
    return kNotCodestream;
}

// The image and tile grid of the SIZ marker segment, with the one component's sampling.
struct imageGrid {
    std::uint32_t x = 0, y = 0, x0 = 0, y0 = 0;
    std::uint32_t tileWidth = 0, tileHeight = 0, tileX0 = 0, tileY0 = 0;
    std::uint32_t stepX = 1, stepY = 1;
    std::uint64_t tilesAcross = 0, tilesDown = 0;
};

// The coding style of the one component (SPcod or SPcoc) and the layers of its COD.
struct codingStyle {
    unsigned levels = 0;
    unsigned blockWidthExp = 0, blockHeightExp = 0;
    std::array<std::uint8_t, kMaxLevels + 1> precincts{}; // PPx in the low nibble, PPy high
};

// What OpenJPEG builds for one tile: its code-blocks, precincts and the size of its packet
// inclusion table without the layers, (resolutions x largest precinct count).
struct tileCost {
    std::uint64_t codeBlocks = 0;
    std::uint64_t precincts = 0;
    std::uint64_t packetUnit = 0;
};

tileCost costOf(const imageGrid& g, std::uint64_t tile, const codingStyle& s) {
    const std::uint64_t p = tile % g.tilesAcross, q = tile / g.tilesAcross;
    const std::uint64_t tx0 = std::max<std::uint64_t>(g.tileX0 + p * g.tileWidth, g.x0);
    const std::uint64_t tx1 = std::min<std::uint64_t>(g.tileX0 + (p + 1) * g.tileWidth, g.x);
    const std::uint64_t ty0 = std::max<std::uint64_t>(g.tileY0 + q * g.tileHeight, g.y0);
    const std::uint64_t ty1 = std::min<std::uint64_t>(g.tileY0 + (q + 1) * g.tileHeight, g.y);
    // The tile in the component's own coordinates.
    const std::int64_t cx0 = ceilDiv(static_cast<std::int64_t>(tx0), g.stepX);
    const std::int64_t cx1 = ceilDiv(static_cast<std::int64_t>(tx1), g.stepX);
    const std::int64_t cy0 = ceilDiv(static_cast<std::int64_t>(ty0), g.stepY);
    const std::int64_t cy1 = ceilDiv(static_cast<std::int64_t>(ty1), g.stepY);

    tileCost cost;
    std::uint64_t largest = 0;
    for (unsigned r = 0; r <= s.levels; ++r) {
        const unsigned down = s.levels - r;
        const std::int64_t scale = std::int64_t{1} << down;
        const std::int64_t rx0 = ceilDiv(cx0, scale), rx1 = ceilDiv(cx1, scale);
        const std::int64_t ry0 = ceilDiv(cy0, scale), ry1 = ceilDiv(cy1, scale);
        const unsigned ppx = s.precincts[r] & 0x0Fu, ppy = s.precincts[r] >> 4;
        const std::uint64_t precincts = cells(rx0, rx1, ppx) * cells(ry0, ry1, ppy);
        cost.precincts += precincts;
        largest = std::max(largest, precincts);

        // Code-blocks never cross a precinct, whose bands are half its size above resolution 0.
        const unsigned cbx = std::min(s.blockWidthExp, r == 0 ? ppx : ppx - 1);
        const unsigned cby = std::min(s.blockHeightExp, r == 0 ? ppy : ppy - 1);
        if (r == 0) {
            cost.codeBlocks += cells(rx0, rx1, cbx) * cells(ry0, ry1, cby);
            continue;
        }
        const std::int64_t bandScale = scale * 2;
        for (const auto& [ox, oy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}}) {
            const std::int64_t bx0 = ceilDiv(cx0 - ox * scale, bandScale);
            const std::int64_t bx1 = ceilDiv(cx1 - ox * scale, bandScale);
            const std::int64_t by0 = ceilDiv(cy0 - oy * scale, bandScale);
            const std::int64_t by1 = ceilDiv(cy1 - oy * scale, bandScale);
            cost.codeBlocks += cells(bx0, bx1, cbx) * cells(by0, by1, cby);
        }
    }
    cost.packetUnit = (s.levels + 1) * largest;
    return cost;
}

// One marker segment: its code, where its body starts and how long the body is.
struct markerSegment {
    std::uint16_t code = 0;
    std::size_t body = 0;
    std::size_t length = 0;
};

// The marker segment at `at`; the marker codes FF30-FF3F stand alone.
Result<markerSegment> segmentAt(ByteView b, std::size_t at) {
    if (!fits(b.size(), at, 2))
        return kIncomplete;
    markerSegment m;
    m.code = be16(b, at);
    if (m.code < 0xFF00)
        return kBadHeader;
    if ((m.code >= 0xFF30 && m.code <= 0xFF3F) || m.code == kSOD || m.code == kEOC) {
        m.body = at + 2;
        return m;
    }
    if (!fits(b.size(), at + 2, 2))
        return kIncomplete;
    const std::size_t length = be16(b, at + 2);
    if (length < 2)
        return kBadHeader;
    if (!fits(b.size(), at + 2, length))
        return kIncomplete;
    m.body = at + 4;
    m.length = length - 2;
    return m;
}

// SPcod or SPcoc at `at`, `length` bytes left in the segment, precincts given when `custom`.
Result<codingStyle> readStyle(ByteView b, std::size_t at, std::size_t length, bool custom) {
    if (length < 5)
        return kBadHeader;
    codingStyle s;
    s.levels = b[at];
    const unsigned xcb = b[at + 1], ycb = b[at + 2];
    if (s.levels > kMaxLevels || xcb > 8 || ycb > 8 || xcb + ycb > 8)
        return kBadHeader;
    s.blockWidthExp = xcb + 2;
    s.blockHeightExp = ycb + 2;
    s.precincts.fill(0xFF); // 2^15 each way unless given: one precinct per resolution
    if (custom) {
        if (length < 5 + s.levels + 1)
            return kBadHeader;
        for (unsigned r = 0; r <= s.levels; ++r) {
            const std::uint8_t v = b[at + 5 + r];
            if (r > 0 && ((v & 0x0F) == 0 || (v >> 4) == 0))
                return kBadHeader;
            s.precincts[r] = v;
        }
    }
    return s;
}

// The style and layers that a COD or COC segment sets for the one component.
struct styleChange {
    std::optional<codingStyle> style;
    std::optional<std::uint32_t> layers;
};

Result<styleChange> readStyleSegment(ByteView b, const markerSegment& m) {
    styleChange change;
    if (m.code == kCOD) {
        if (m.length < 5)
            return kBadHeader;
        const std::uint8_t scod = b[m.body];
        const std::uint16_t layers = be16(b, m.body + 2);
        if (layers == 0)
            return kBadHeader;
        change.layers = layers;
        TW_TRY_ASSIGN(change.style, readStyle(b, m.body + 5, m.length - 5, scod & 1));
        return change;
    }
    // COC: with one component, its index is one byte and must be 0.
    if (m.length < 2 || b[m.body] != 0)
        return kBadHeader;
    TW_TRY_ASSIGN(change.style, readStyle(b, m.body + 2, m.length - 2, b[m.body + 1] & 1));
    return change;
}

struct tileBudget {
    tileCost worst;
    std::uint32_t layers = 0;
};

void account(tileBudget& t, const tileCost& c) {
    t.worst.codeBlocks = std::max(t.worst.codeBlocks, c.codeBlocks);
    t.worst.precincts = std::max(t.worst.precincts, c.precincts);
    t.worst.packetUnit = std::max(t.worst.packetUnit, c.packetUnit);
}

// The checks before decoding: the codestream's image is the document's, and what OpenJPEG would
// allocate for it stays bounded. Every tile is costed with the main header's COD and COC and
// with each style its own tile-part headers set, the largest of each count taken.
Status checkCodestream(ByteView b, const jpeg2000Layout& layout) {
    if (b.size() < 4 || be16(b, 0) != kSOC || be16(b, 2) != kSIZ)
        return kNotCodestream;
    TW_TRY_ASSIGN(const markerSegment siz, segmentAt(b, 2));
    if (siz.length < 36)
        return kBadHeader;
    imageGrid g;
    const std::size_t s = siz.body + 2; // after Rsiz
    g.x = be32(b, s);
    g.y = be32(b, s + 4);
    g.x0 = be32(b, s + 8);
    g.y0 = be32(b, s + 12);
    g.tileWidth = be32(b, s + 16);
    g.tileHeight = be32(b, s + 20);
    g.tileX0 = be32(b, s + 24);
    g.tileY0 = be32(b, s + 28);
    const std::uint16_t components = be16(b, s + 32);
    if (components == 0 || siz.length != 36 + 3 * std::size_t{components})
        return kBadHeader;
    if (components != 1)
        return kNotGray;
    const unsigned precision = (b[s + 34] & 0x7Fu) + 1;
    g.stepX = b[s + 35];
    g.stepY = b[s + 36];
    if (g.x0 >= g.x || g.y0 >= g.y || g.stepX == 0 || g.stepY == 0 || g.tileWidth == 0 ||
        g.tileHeight == 0 || g.tileX0 > g.x0 || g.tileY0 > g.y0 ||
        std::uint64_t{g.tileX0} + g.tileWidth <= g.x0 ||
        std::uint64_t{g.tileY0} + g.tileHeight <= g.y0 || precision > 38)
        return kBadHeader;
    const auto columns = ceilDiv(g.x, g.stepX) - ceilDiv(g.x0, g.stepX);
    const auto rows = ceilDiv(g.y, g.stepY) - ceilDiv(g.y0, g.stepY);
    if (columns != layout.Columns || rows != layout.Rows)
        return kSizeMismatch;
    if (precision > static_cast<unsigned>(layout.BitsAllocated))
        return kTooDeep;
    // OpenJPEG computes with the grid's coordinates as signed 32-bit numbers.
    if (g.x > kMaxCoordinate || g.y > kMaxCoordinate)
        return kTooComplex;
    g.tilesAcross = static_cast<std::uint64_t>(ceilDiv(g.x - g.tileX0, g.tileWidth));
    g.tilesDown = static_cast<std::uint64_t>(ceilDiv(g.y - g.tileY0, g.tileHeight));
    const std::uint64_t tiles = g.tilesAcross * g.tilesDown;
    if (tiles > kMaxTiles)
        return kTooComplex;

    // The main header, up to the first tile-part: one COD (required) and at most one COC.
    std::optional<styleChange> cod, coc;
    std::size_t at = siz.body + siz.length;
    for (;;) {
        TW_TRY_ASSIGN(const markerSegment m, segmentAt(b, at));
        if (m.code == kSOT)
            break;
        if (m.code == kSOD || m.code == kEOC || m.code == kSIZ || m.code == kSOC)
            return kBadHeader;
        if (m.code == kCOD || m.code == kCOC) {
            auto& slot = m.code == kCOD ? cod : coc;
            if (slot)
                return kBadHeader;
            TW_TRY_ASSIGN(slot, readStyleSegment(b, m));
        }
        at = m.body + m.length;
    }
    if (!cod)
        return kBadHeader;

    // Which of COD and COC wins depends on their order and on the decoder: both are costed.
    std::vector<tileBudget> budget(static_cast<std::size_t>(tiles));
    for (std::size_t t = 0; t < budget.size(); ++t) {
        budget[t].layers = *cod->layers;
        account(budget[t], costOf(g, t, *cod->style));
        if (coc)
            account(budget[t], costOf(g, t, *coc->style));
    }

    // The tile-parts, each found from the one before by its length; only the last may run to the
    // end of the codestream, and a missing end marker is accepted, as decoders do.
    for (std::uint64_t parts = 0;; ++parts) {
        if (parts == kMaxTileParts)
            return kTooComplex;
        const std::size_t start = at;
        TW_TRY_ASSIGN(const markerSegment sot, segmentAt(b, start));
        if (sot.length != 8)
            return kBadHeader;
        const std::uint16_t tile = be16(b, sot.body);
        const std::uint32_t partLength = be32(b, sot.body + 2);
        if (tile >= tiles)
            return kBadHeader;
        bool sawCOD = false, sawCOC = false;
        at = sot.body + sot.length;
        for (;;) {
            TW_TRY_ASSIGN(const markerSegment m, segmentAt(b, at));
            if (m.code == kSOD)
                break;
            if (m.code == kSOT || m.code == kEOC || m.code == kSIZ || m.code == kSOC)
                return kBadHeader;
            if (m.code == kCOD || m.code == kCOC) {
                bool& seen = m.code == kCOD ? sawCOD : sawCOC;
                if (seen)
                    return kBadHeader;
                seen = true;
                TW_TRY_ASSIGN(const styleChange change, readStyleSegment(b, m));
                tileBudget& tb = budget[tile];
                if (change.layers)
                    tb.layers = std::max(tb.layers, *change.layers);
                account(tb, costOf(g, tile, *change.style));
            }
            at = m.body + m.length;
        }
        const std::size_t dataStart = at + 2;
        if (partLength == 0)
            break; // the last tile-part: its data runs to the end
        if (partLength < dataStart - start)
            return kBadHeader;
        if (!fits(b.size(), start, partLength))
            return kIncomplete;
        at = start + partLength;
        if (!fits(b.size(), at, 2) || be16(b, at) == kEOC)
            break;
        if (be16(b, at) != kSOT)
            return kBadHeader;
    }

    std::uint64_t codeBlocks = 0, precincts = 0, packetTable = 0;
    for (const tileBudget& t : budget) {
        codeBlocks += t.worst.codeBlocks;
        precincts += t.worst.precincts;
        packetTable += (std::uint64_t{t.layers} + 1) * t.worst.packetUnit;
    }
    if (codeBlocks > kMaxCodeBlocks || precincts > kMaxPrecincts || packetTable > kMaxPacketTable)
        return kTooComplex;
    return {};
}

// OpenJPEG reads the codestream from memory through these.
struct memorySource {
    ByteView bytes;
    std::size_t at = 0;
};

OPJ_SIZE_T readSource(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* source = static_cast<memorySource*>(user);
    const std::size_t left = source->bytes.size() - source->at;
    if (left == 0)
        return static_cast<OPJ_SIZE_T>(-1);
    const std::size_t take = std::min<std::size_t>(n, left);
    std::memcpy(buffer, source->bytes.data() + source->at, take);
    source->at += take;
    return take;
}

OPJ_OFF_T skipSource(OPJ_OFF_T n, void* user) {
    auto* source = static_cast<memorySource*>(user);
    if (n < 0) {
        const std::size_t back = std::min<std::size_t>(static_cast<std::size_t>(-n), source->at);
        source->at -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    const std::size_t take =
        std::min<std::size_t>(static_cast<std::size_t>(n), source->bytes.size() - source->at);
    if (take == 0 && n > 0)
        return -1; // the end: a skip that moves nothing would be asked again forever
    source->at += take;
    return static_cast<OPJ_OFF_T>(take);
}

OPJ_BOOL seekSource(OPJ_OFF_T to, void* user) {
    auto* source = static_cast<memorySource*>(user);
    if (to < 0 || static_cast<std::uint64_t>(to) > source->bytes.size())
        return OPJ_FALSE;
    source->at = static_cast<std::size_t>(to);
    return OPJ_TRUE;
}

void quiet(const char*, void*) {}

struct codecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct streamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct imageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

Result<std::unique_ptr<opj_image_t, imageDeleter>> openJPEGDecode(ByteView codestream) {
    std::unique_ptr<opj_codec_t, codecDeleter> codec(opj_create_decompress(OPJ_CODEC_J2K));
    if (!codec)
        return kDecoderSetup;
    opj_set_info_handler(codec.get(), quiet, nullptr);
    opj_set_warning_handler(codec.get(), quiet, nullptr);
    opj_set_error_handler(codec.get(), quiet, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters) ||
        !opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE))
        return kDecoderSetup;

    memorySource source{codestream};
    std::unique_ptr<opj_stream_t, streamDeleter> stream(opj_stream_create(
        std::min<std::size_t>(codestream.size(), OPJ_J2K_STREAM_CHUNK_SIZE), OPJ_TRUE));
    if (!stream)
        return kDecoderSetup;
    opj_stream_set_user_data(stream.get(), &source, nullptr);
    opj_stream_set_user_data_length(stream.get(), codestream.size());
    opj_stream_set_read_function(stream.get(), readSource);
    opj_stream_set_skip_function(stream.get(), skipSource);
    opj_stream_set_seek_function(stream.get(), seekSource);

    opj_image_t* header = nullptr;
    const bool read = opj_read_header(stream.get(), codec.get(), &header);
    std::unique_ptr<opj_image_t, imageDeleter> image(header);
    if (!read || !image || !opj_decode(codec.get(), stream.get(), image.get()) ||
        !opj_end_decompress(codec.get(), stream.get()))
        return kDecodeFailed;
    return image;
}

} // namespace

Result<FileBytes> decodeJPEG2000Frame(ByteView frame, const jpeg2000Layout& layout) {
    TW_TRY_ASSIGN(const ByteView codestream, codestreamOf(frame));
    TW_TRY(checkCodestream(codestream, layout));
    TW_TRY_ASSIGN(const auto image, openJPEGDecode(codestream));

    const std::size_t pixels =
        static_cast<std::size_t>(layout.Rows) * static_cast<std::size_t>(layout.Columns);
    const opj_image_comp_t* component = image->numcomps == 1 ? &image->comps[0] : nullptr;
    if (component == nullptr || component->data == nullptr ||
        component->w != static_cast<OPJ_UINT32>(layout.Columns) ||
        component->h != static_cast<OPJ_UINT32>(layout.Rows) || component->factor != 0)
        return kDecodeFailed;

    // The decoded value's low BitsStored bits, in two's complement when it is negative, placed
    // below HighBit: the renderer takes them back out and reads their sign from
    // PixelRepresentation, as DICOM says it must when the codestream's signedness differs.
    const auto stored = static_cast<unsigned>(layout.BitsStored);
    const std::uint32_t mask = (std::uint32_t{1} << stored) - 1;
    const auto shift = static_cast<unsigned>(layout.HighBit + 1) - stored;
    const std::size_t width = static_cast<std::size_t>(layout.BitsAllocated / 8);
    FileBytes out(pixels * width);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t sample = (static_cast<std::uint32_t>(component->data[i]) & mask)
                                     << shift;
        out[i * width] = static_cast<std::uint8_t>(sample & 0xFF);
        if (width == 2)
            out[i * width + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    return out;
}

} // namespace tagwright::dicomcore
