#include "compressed.hpp"

#include "compressed_jpeg2000.hpp"
#include "dataset_parser.hpp"
#include "image.hpp"
#include "preflight.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djdecbas.h>
#include <dcmtk/dcmjpeg/djdecext.h>
#include <dcmtk/dcmjpeg/djdeclol.h>
#include <dcmtk/dcmjpeg/djdecsv1.h>
#include <dcmtk/dcmjpls/djdecode.h>

namespace tagwright::dicomcore {
namespace {

constexpr std::string_view kRLELossless = "1.2.840.10008.1.2.5";
constexpr std::string_view kJPEGBaseline = "1.2.840.10008.1.2.4.50";
constexpr std::string_view kJPEGExtended = "1.2.840.10008.1.2.4.51";

// The syntaxes the toolkit's built-in decoders serve, and nothing else.
constexpr std::array<std::string_view, 7> kDecodedSyntaxes = {
    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.57",
    "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81",
    "1.2.840.10008.1.2.5",
};

// The twelve attributes the decoders read, in the order they are put.
constexpr std::array<Tag, 12> kMetadataTags = {
    kRowsTag,
    kColumnsTag,
    kSamplesPerPixelTag,
    kPhotometricInterpretationTag,
    kPlanarConfigurationTag,
    kNumberOfFramesTag,
    kBitsAllocatedTag,
    kBitsStoredTag,
    kHighBitTag,
    kPixelRepresentationTag,
    kExtendedOffsetTableTag,
    kExtendedOffsetTableLengthsTag,
};

const Error kDecodeMismatch{"压缩图像解码未通过：像素编码或图像结构不匹配；仍可查看和修改 Tag"};

DcmTagKey keyOf(Tag tag) {
    return DcmTagKey(groupOf(tag), elementOf(tag));
}

// The toolkit's decoder registry is process-wide and not safe to change while another thread
// decodes, so the decoders are registered once, at the first compressed preview, and kept.
// A lossy frame's colour space is the one its Photometric Interpretation names, as DICOM
// defines it: YBR_FULL and YBR_FULL_422 are converted to RGB, "RGB" data is taken as it stands
// whatever markers the codestream carries (the JPEG library's own guess takes an RGB frame
// without an Adobe marker for YCbCr). Lossless colour data is left in the colour space it was
// stored in; the renderer converts YBR_FULL itself. The toolkit's registration shares one
// setting among all JPEG processes, so the decoders are registered one by one.
Status decoderRegistry() {
    static const bool registered = [] {
        initialisePlatformParser();
        static const DJCodecParameter lossy(ECC_lossyYCbCr, EDC_photometricInterpretation,
                                            EUC_default, EPC_default);
        static const DJCodecParameter lossless(ECC_lossyYCbCr, EDC_never, EUC_default, EPC_default);
        static const DJDecoderBaseline baseline;
        static const DJDecoderExtended extended;
        static const DJDecoderLossless losslessProcess14;
        static const DJDecoderP14SV1 losslessSelection1;
        DcmCodecList::registerCodec(&baseline, nullptr, &lossy);
        DcmCodecList::registerCodec(&extended, nullptr, &lossy);
        DcmCodecList::registerCodec(&losslessProcess14, nullptr, &lossless);
        DcmCodecList::registerCodec(&losslessSelection1, nullptr, &lossless);
        DJLSDecoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
        return std::all_of(kDecodedSyntaxes.begin(), kDecodedSyntaxes.end(), [](auto uid) {
            const E_TransferSyntax xfer = DcmXfer(std::string(uid).c_str()).getXfer();
            return DcmCodecList::canChangeCoding(xfer, EXS_LittleEndianExplicit);
        });
    }();
    if (!registered)
        return Error{"图像解码器初始化失败"};
    return {};
}

bool hasDecoder(std::string_view syntax) {
    return std::find(kDecodedSyntaxes.begin(), kDecodedSyntaxes.end(), syntax) !=
           kDecodedSyntaxes.end();
}

// Puts one element as the toolkit would read it from explicit VR little endian bytes: the tag,
// the VR given, the value's length and its bytes, undecoded. A value that the VR's 16-bit
// length cannot carry is left out.
void putRawElement(DcmItem& record, Tag tag, std::string_view vr, ByteView value) {
    const bool isLong = longVR(vr);
    if (!isLong && value.size() > 0xFFFF)
        return;
    if (isLong && value.size() >= kUndefinedLength)
        return;
    FileBytes bytes;
    bytes.reserve(12 + value.size());
    appendU16(bytes, groupOf(tag));
    appendU16(bytes, elementOf(tag));
    bytes.push_back(static_cast<std::uint8_t>(vr[0]));
    bytes.push_back(static_cast<std::uint8_t>(vr[1]));
    if (isLong) {
        appendU16(bytes, 0);
        appendU32(bytes, static_cast<std::uint32_t>(value.size()));
    } else {
        appendU16(bytes, static_cast<std::uint16_t>(value.size()));
    }
    bytes.insert(bytes.end(), value.begin(), value.end());

    DcmDataset scratch;
    DcmInputBufferStream stream;
    stream.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
    stream.setEos();
    scratch.transferInit();
    const OFCondition read =
        scratch.read(stream, EXS_LittleEndianExplicit, EGL_noChange, kUndefinedLength);
    scratch.transferEnd();
    if (read.bad())
        return;
    DcmElement* element = scratch.remove(keyOf(tag));
    if (element != nullptr && record.insert(element, OFTrue).bad())
        delete element;
}

Result<std::optional<std::vector<std::uint64_t>>> eightByteTable(DcmItem& metadata, Tag tag) {
    DcmElement* element = nullptr;
    if (metadata.findAndGetElement(keyOf(tag), element).bad() || element == nullptr)
        return std::optional<std::vector<std::uint64_t>>{};
    const Uint32 length = element->getLength();
    if (length % 8 != 0)
        return Error{"offset table length"};
    std::vector<std::uint64_t> values;
    if (length > 0) {
        Uint64* data = nullptr;
        if (element->getUint64Array(data).bad() || data == nullptr)
            return Error{"offset table value"};
        values.assign(data, data + length / 8);
    }
    return std::optional<std::vector<std::uint64_t>>{std::move(values)};
}

// Whether a fragment opens a codestream of the family: JPEG and JPEG-LS both begin with SOI.
bool opensCodestream(codecFamily, ByteView fragment) {
    return fragment.size() >= 3 && fragment[0] == 0xFF && fragment[1] == 0xD8 &&
           fragment[2] == 0xFF;
}

// The RLE header as PS3.5 G.3.1 lays it out: 1 to 15 segments, the first right after the 64-byte
// header, each later one after the one before and inside the fragment. The toolkit's RLE decoder
// reads wherever the offsets point, so a header that points outside would crash the process.
bool rleHeaderValid(ByteView frame) {
    if (frame.size() < 64)
        return false;
    const std::uint32_t segments = loadU32(frame, 0);
    if (segments < 1 || segments > 15 || loadU32(frame, 4) != 64)
        return false;
    std::uint32_t previous = 64;
    for (std::uint32_t i = 1; i < segments; ++i) {
        const std::uint32_t offset = loadU32(frame, 4 + 4 * static_cast<std::size_t>(i));
        if (offset <= previous || offset >= frame.size())
            return false;
        previous = offset;
    }
    return previous < frame.size();
}

// Decodes one frame through the toolkit's registry: an encapsulated Pixel Data value holding an
// empty offset table and the frame as its only fragment. The buffer is zeroed first, so bytes a
// decoder leaves unwritten can never show memory.
Result<FileBytes> toolkitDecode(DcmItem& metadata, std::string_view syntax, const FileBytes& frame,
                                std::size_t frameBytes) {
    const E_TransferSyntax xfer = DcmXfer(std::string(syntax).c_str()).getXfer();
    auto* sequence = new DcmPixelSequence(DcmTag(DCM_PixelSequenceTag));
    auto* pixelData = new DcmPixelData(DCM_PixelData);
    if (metadata.insert(pixelData, OFTrue).bad()) {
        delete pixelData;
        delete sequence;
        return kDecodeMismatch;
    }
    pixelData->putOriginalRepresentation(xfer, nullptr, sequence);
    sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
    auto* fragment = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    sequence->insert(fragment);
    if (fragment->putUint8Array(frame.data(), static_cast<Uint32>(frame.size())).bad())
        return kDecodeMismatch;

    // The toolkit converts the byte order in 16-bit words, so the buffer size must be even.
    FileBytes pixels(frameBytes + frameBytes % 2, 0);
    Uint32 startFragment = 0;
    OFString colorModel;
    const OFCondition decoded =
        pixelData->getUncompressedFrame(&metadata, 0, startFragment, pixels.data(),
                                        static_cast<Uint32>(pixels.size()), colorModel, nullptr);
    if (decoded.bad())
        return kDecodeMismatch;
    return pixels;
}

// The size of the decoded frame: every layout the decoders make (up to 32-bit RLE) fits, and
// nothing larger is ever allocated.
std::optional<std::size_t> decodedFrameBytes(const document& doc, std::uint32_t pixels) {
    const auto samples = doc.unsignedShort(kSamplesPerPixelTag);
    const auto allocated = doc.unsignedShort(kBitsAllocatedTag);
    const auto stored = doc.unsignedShort(kBitsStoredTag);
    if (!samples || !allocated || !stored || (*samples != 1 && *samples != 3))
        return std::nullopt;
    const std::size_t bytesPerSample = (std::max(*allocated, *stored) + 7u) / 8u;
    if (bytesPerSample < 1 || bytesPerSample > 4)
        return std::nullopt;
    return std::size_t{pixels} * *samples * bytesPerSample;
}

Result<document> decodeChecked(const document& doc, const jpeg2000Decoder& hook) {
    TW_TRY_ASSIGN(const std::uint16_t rows, doc.unsignedShort(kRowsTag));
    TW_TRY_ASSIGN(const std::uint16_t columns, doc.unsignedShort(kColumnsTag));
    if (!previewSizeFits(rows, columns))
        return Error{"图像尺寸超出快速预览范围；仍可查看和修改 Tag"};

    TW_TRY(decoderRegistry());
    if (!hasDecoder(doc.syntax)) {
        if (doc.syntax == "1.2.840.10008.1.2.4.90" || doc.syntax == "1.2.840.10008.1.2.4.91")
            return decodedJPEG2000PreviewDocument(doc, hook);
        return Error{"此压缩格式暂不支持图像预览；仍可查看和修改 Tag，导出保留原像素"};
    }

    TW_TRY_ASSIGN(const PixelFragments pixel,
                  pixelFragments(doc.rawValue(kPixelDataTag).value_or(ByteView{})));
    const auto frames = previewFrameCount(doc);
    if (!frames)
        return Error{"DICOM 帧数无效或超出快速预览范围"};
    const metadataRecord metadata = previewMetadata(doc);

    FileBytes frame;
    if (doc.syntax == kRLELossless) {
        if (static_cast<std::int64_t>(pixel.fragments.size()) != *frames)
            return Error{"RLE 帧数与像素片段不一致"};
        frame.assign(pixel.fragments.front().begin(), pixel.fragments.front().end());
    } else {
        const bool jpegLS =
            doc.syntax == "1.2.840.10008.1.2.4.80" || doc.syntax == "1.2.840.10008.1.2.4.81";
        const Error unplanned{"无法确定压缩图像帧边界或偏移表无效；仍可查看 Tag"};
        const auto tables = readOffsetTables(pixel.offsetTable, *metadata);
        if (!tables)
            return unplanned;
        const auto plan = planFrames(*tables, pixel.fragments, *frames,
                                     jpegLS ? codecFamily::jpegLS : codecFamily::jpeg, {});
        if (!plan)
            return unplanned;
        auto first = readFrame(*plan, pixel.fragments, 0);
        if (!first)
            return Error{"无法读取压缩图像首帧"};
        frame = std::move(first).value();
    }
    if (frame.size() > kMaxEncodedFrameBytes)
        return Error{"压缩图像首帧超过快速预览范围"};

    putRawElement(*metadata, kNumberOfFramesTag, "IS", asBytes("1"));
    metadata->findAndDeleteElement(DCM_ExtendedOffsetTable);
    metadata->findAndDeleteElement(DCM_ExtendedOffsetTableLengths);

    // The JPEG decoders take rows and columns from the metadata, not from the codestream: a
    // codestream of another size would "decode" into part of the buffer.
    if (doc.syntax != kRLELossless) {
        const auto size = jpegFrameSize(frame);
        if (!size || size->rows != rows || size->columns != columns)
            return kDecodeMismatch;
    } else if (!rleHeaderValid(frame)) {
        return kDecodeMismatch;
    }
    const auto frameBytes = decodedFrameBytes(doc, std::uint32_t{rows} * columns);
    if (!frameBytes)
        return kDecodeMismatch;
    TW_TRY_ASSIGN(FileBytes pixels, toolkitDecode(*metadata, doc.syntax, frame, *frameBytes));

    const bool lossyJPEG = doc.syntax == kJPEGBaseline || doc.syntax == kJPEGExtended;
    const std::string photometric = doc.value(kPhotometricInterpretationTag);
    return decodedDocument(doc, std::move(pixels),
                           lossyJPEG &&
                               (photometric == "YBR_FULL" || photometric == "YBR_FULL_422"));
}

} // namespace

Result<PixelFragments> pixelFragments(ByteView pixelData) {
    const auto end = encapsulatedEnd(pixelData, 0);
    if (!end || *end != pixelData.size())
        return Error{"封装 PixelData 无效"};
    PixelFragments out;
    std::size_t p = 0;
    bool first = true;
    while (tagAt(pixelData, p) == kItemTag) {
        const std::size_t length = loadU32(pixelData, p + 4);
        const ByteView value = pixelData.subspan(p + 8, length);
        if (first)
            out.offsetTable = value;
        else
            out.fragments.push_back(value);
        first = false;
        p += 8 + length;
    }
    return out;
}

void metadataDeleter::operator()(DcmItem* record) const {
    delete record;
}

metadataRecord previewMetadata(const document& doc) {
    initialisePlatformParser();
    metadataRecord record(new DcmDataset);
    for (Tag tag : kMetadataTags) {
        if (const auto value = doc.rawValue(tag))
            putRawElement(*record, tag, tagInfo(tag).vr, *value);
    }
    return record;
}

std::optional<std::int64_t> previewFrameCount(const document& doc) {
    const std::string text = doc.value(kNumberOfFramesTag);
    if (text.empty())
        return 1;
    std::string_view digits = text;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t count = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    if (negative || count < 1 || count > 100000)
        return std::nullopt;
    return count;
}

Result<offsetTables> readOffsetTables(ByteView basicOffsetTable, DcmItem& metadata) {
    if (basicOffsetTable.size() % 4 != 0)
        return Error{"basic offset table length"};
    offsetTables tables;
    tables.basic.reserve(basicOffsetTable.size() / 4);
    for (std::size_t at = 0; at < basicOffsetTable.size(); at += 4)
        tables.basic.push_back(loadU32(basicOffsetTable, at));
    TW_TRY_ASSIGN(tables.extended, eightByteTable(metadata, kExtendedOffsetTableTag));
    TW_TRY_ASSIGN(tables.extendedLengths, eightByteTable(metadata, kExtendedOffsetTableLengthsTag));
    if (tables.extendedLengths &&
        (!tables.extended || tables.extended->size() != tables.extendedLengths->size()))
        return Error{"extended offset table lengths"};
    return tables;
}

Result<framePlan> planFrames(const offsetTables& tables, std::span<const ByteView> fragments,
                             std::int64_t frames, codecFamily family, const locatorLimits& limits) {
    const Error refused{"frame plan"};
    if (frames < 1 || frames > limits.maxFrames || fragments.empty() ||
        fragments.size() > limits.maxFragments)
        return refused;
    const auto frameCount = static_cast<std::size_t>(frames);

    // Where each fragment's item starts, counted from the first fragment's item tag.
    std::vector<std::uint64_t> itemStart(fragments.size());
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        itemStart[i] = at;
        at += 8 + fragments[i].size();
    }

    std::vector<std::size_t> firsts;
    const std::vector<std::uint64_t>* offsets = nullptr;
    if (tables.extended)
        offsets = &*tables.extended;
    else if (!tables.basic.empty())
        offsets = &tables.basic;
    if (offsets != nullptr) {
        if (offsets->size() != frameCount)
            return refused;
        for (std::uint64_t offset : *offsets) {
            const auto it = std::lower_bound(itemStart.begin(), itemStart.end(), offset);
            if (it == itemStart.end() || *it != offset)
                return refused;
            const auto index = static_cast<std::size_t>(it - itemStart.begin());
            if ((firsts.empty() && index != 0) || (!firsts.empty() && index <= firsts.back()))
                return refused;
            firsts.push_back(index);
        }
    } else if (frameCount == 1) {
        firsts.push_back(0);
    } else if (fragments.size() == frameCount) {
        for (std::size_t i = 0; i < frameCount; ++i)
            firsts.push_back(i);
    } else if (fragments.size() > frameCount) {
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            if (opensCodestream(family, fragments[i]))
                firsts.push_back(i);
        }
        if (firsts.size() != frameCount || firsts.front() != 0)
            return refused;
    } else {
        return refused;
    }

    framePlan plan;
    plan.frames.reserve(frameCount);
    for (std::size_t k = 0; k < frameCount; ++k) {
        frameSpan span;
        span.firstFragment = firsts[k];
        span.fragmentCount =
            (k + 1 < frameCount ? firsts[k + 1] : fragments.size()) - span.firstFragment;
        for (std::size_t i = 0; i < span.fragmentCount; ++i)
            span.length += fragments[span.firstFragment + i].size();
        if (tables.extended && tables.extendedLengths) {
            const std::uint64_t length = (*tables.extendedLengths)[k];
            if (length == 0 || length > span.length)
                return refused;
            span.length = length;
        }
        if (span.length > limits.maxFrameBytes)
            return refused;
        plan.frames.push_back(span);
    }
    return plan;
}

Result<FileBytes> readFrame(const framePlan& plan, std::span<const ByteView> fragments,
                            std::size_t index) {
    if (index >= plan.frames.size())
        return Error{"frame index"};
    const frameSpan& span = plan.frames[index];
    if (span.firstFragment > fragments.size() ||
        span.fragmentCount > fragments.size() - span.firstFragment)
        return Error{"frame fragments"};
    FileBytes frame;
    frame.reserve(static_cast<std::size_t>(span.length));
    for (std::size_t i = 0; i < span.fragmentCount && frame.size() < span.length; ++i) {
        const ByteView part = fragments[span.firstFragment + i];
        const std::size_t take = std::min<std::size_t>(
            part.size(), static_cast<std::size_t>(span.length) - frame.size());
        frame.insert(frame.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
    }
    if (frame.size() != span.length)
        return Error{"frame length"};
    return frame;
}

std::optional<codestreamSize> jpegFrameSize(ByteView codestream) {
    const ByteView b = codestream;
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8)
        return std::nullopt;
    std::size_t p = 2;
    for (;;) {
        if (!fits(b.size(), p, 2) || b[p] != 0xFF)
            return std::nullopt;
        while (p < b.size() && b[p] == 0xFF)
            ++p; // fill bytes
        if (p >= b.size())
            return std::nullopt;
        const std::uint8_t marker = b[p++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00)
            return std::nullopt; // a scan, or the end, before any frame header
        if (!fits(b.size(), p, 2))
            return std::nullopt;
        const std::size_t length = static_cast<std::size_t>(b[p] << 8 | b[p + 1]);
        if (length < 2 || !fits(b.size(), p, length))
            return std::nullopt;
        const bool frameHeader = (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                                  marker != 0xC8 && marker != 0xCC) ||
                                 marker == 0xF7; // SOF55, JPEG-LS
        if (frameHeader) {
            if (length < 8)
                return std::nullopt;
            codestreamSize size;
            size.rows = static_cast<std::uint16_t>(b[p + 3] << 8 | b[p + 4]);
            size.columns = static_cast<std::uint16_t>(b[p + 5] << 8 | b[p + 6]);
            return size;
        }
        p += length;
    }
}

document decodedDocument(const document& doc, FileBytes pixels, bool photometricRGB) {
    document out;
    out.buffer = doc.buffer;
    out.prefix = doc.prefix;
    out.implicit = doc.implicit;
    out.syntax = doc.syntax;
    out.charset = doc.charset;
    out.elements = doc.elements;
    // Views into the file buffer stay valid through the shared buffer; bytes the source document
    // owns itself are copied, so the copy outlives it.
    const auto inBuffer = [&](ByteView v) {
        if (!doc.buffer || v.empty())
            return true;
        const std::uint8_t* begin = doc.buffer->data();
        return v.data() >= begin && v.data() + v.size() <= begin + doc.buffer->size();
    };
    for (element& e : out.elements) {
        if (!inBuffer(e.raw)) {
            const ByteView raw = out.keep(FileBytes(e.raw.begin(), e.raw.end()));
            const bool inside = e.value.data() >= e.raw.data() &&
                                e.value.data() + e.value.size() <= e.raw.data() + e.raw.size();
            e.value = inside ? raw.subspan(static_cast<std::size_t>(e.value.data() - e.raw.data()),
                                           e.value.size())
                             : out.keep(FileBytes(e.value.begin(), e.value.end()));
            e.raw = raw;
        } else if (!inBuffer(e.value)) {
            e.value = out.keep(FileBytes(e.value.begin(), e.value.end()));
        }
    }
    if (photometricRGB) {
        if (element* e = out.find(kPhotometricInterpretationTag))
            e->value = out.keep(FileBytes{'R', 'G', 'B'});
    }
    if (element* e = out.find(kPixelDataTag))
        e->value = out.keep(std::move(pixels));
    return out;
}

Result<document> decodedPreviewDocument(const document& doc) {
    return decodedPreviewDocument(doc, decodeJPEG2000Frame);
}

Result<document> decodedPreviewDocument(const document& doc, const jpeg2000Decoder& hook) {
    try {
        return decodeChecked(doc, hook);
    } catch (...) {
        return Error{"压缩图像解析失败；仍可查看 Tag，文件未被修改"};
    }
}

} // namespace tagwright::dicomcore
