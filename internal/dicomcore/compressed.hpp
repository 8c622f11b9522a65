// Compressed first frames: the first frame of encapsulated pixel data is located among the
// fragments, decoded by the codec toolkit (DCMTK) and handed back as a copy of the document
// whose PixelData value is that frame in native layout, for the native renderers.
#pragma once

#include "dicomcore/result.hpp"
#include "document.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class DcmItem;

namespace tagwright::dicomcore {

constexpr std::size_t kMaxEncodedFrameBytes = 134217728; // 128 MiB

// The Basic Offset Table and the fragments of an encapsulated Pixel Data value, as views.
struct PixelFragments {
    ByteView offsetTable;
    std::vector<ByteView> fragments;
};

Result<PixelFragments> pixelFragments(ByteView pixelData);

// The image attributes the decoders read, put as raw elements into a dataset record of the
// codec toolkit, made anew for every call. It cannot fail: a value that cannot be put is left
// out, and the decoder then refuses the frame.
struct metadataDeleter {
    void operator()(DcmItem* record) const;
};
using metadataRecord = std::unique_ptr<DcmItem, metadataDeleter>;
metadataRecord previewMetadata(const document& doc);

// NumberOfFrames: absent or empty is 1; else a decimal integer with an optional sign and no
// blanks, 1..100000.
std::optional<std::int64_t> previewFrameCount(const document& doc);

// ---- Frame locator -----------------------------------------------------------------------------

// Which codestreams a fragment scan looks for.
enum class codecFamily { jpeg, jpegLS };

struct locatorLimits {
    std::int64_t maxFrames = 100000;
    std::size_t maxFragments = 100000;
    std::size_t maxFrameBytes = kMaxEncodedFrameBytes;
};

// The offset tables as numbers: the Basic Offset Table, and the Extended Offset Table and its
// lengths when the metadata record holds them.
struct offsetTables {
    std::vector<std::uint64_t> basic;
    std::optional<std::vector<std::uint64_t>> extended;
    std::optional<std::vector<std::uint64_t>> extendedLengths;
};

Result<offsetTables> readOffsetTables(ByteView basicOffsetTable, DcmItem& metadata);

// One frame: a run of whole fragments, of which the first `length` bytes are the codestream.
struct frameSpan {
    std::size_t firstFragment = 0;
    std::size_t fragmentCount = 0;
    std::uint64_t length = 0;
};

struct framePlan {
    std::vector<frameSpan> frames;
};

// Frames from the offset tables or, where they give none, from the fragments: one frame, one
// fragment per frame, or the fragments that open a codestream of the family.
Result<framePlan> planFrames(const offsetTables& tables, std::span<const ByteView> fragments,
                             std::int64_t frames, codecFamily family, const locatorLimits& limits);

// The encoded bytes of one planned frame, its fragments joined.
Result<FileBytes> readFrame(const framePlan& plan, std::span<const ByteView> fragments,
                            std::size_t index);

// ---- Decoding ----------------------------------------------------------------------------------

struct jpeg2000Layout;
using jpeg2000Decoder = std::function<Result<FileBytes>(ByteView, const jpeg2000Layout&)>;

// A copy of the document whose PixelData value is the decoded first frame; for JPEG Baseline
// and Extended a YBR_FULL or YBR_FULL_422 PhotometricInterpretation reads "RGB". A fault raised
// while decoding is caught and reported as this file's failure.
Result<document> decodedPreviewDocument(const document& doc);
Result<document> decodedPreviewDocument(const document& doc, const jpeg2000Decoder& hook);

// The rows and columns of the frame header of a JPEG or JPEG-LS codestream.
struct codestreamSize {
    std::uint16_t rows = 0;
    std::uint16_t columns = 0;
};
std::optional<codestreamSize> jpegFrameSize(ByteView codestream);

// The copy that decoding hands back: the same prefix, mode, syntax and character set, its own
// element list, PixelData's value replaced and, when asked, PhotometricInterpretation "RGB".
document decodedDocument(const document& doc, FileBytes pixels, bool photometricRGB);

} // namespace tagwright::dicomcore
