#include "compressed_jpeg2000.hpp"

#include "image.hpp"

#include <array>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace tagwright::dicomcore {

Result<jpeg2000Layout> jpeg2000DocumentLayout(const document* doc) {
    if (doc == nullptr)
        return Error{"JPEG 2000 图像结构无效；仍可查看和修改 Tag"};
    const Error missing{"JPEG 2000 图像结构标签缺失或无效；仍可查看和修改 Tag"};
    jpeg2000Layout l;
    const std::array<std::pair<Tag, int*>, 7> fields = {{
        {kRowsTag, &l.Rows},
        {kColumnsTag, &l.Columns},
        {kSamplesPerPixelTag, &l.SamplesPerPixel},
        {kBitsAllocatedTag, &l.BitsAllocated},
        {kBitsStoredTag, &l.BitsStored},
        {kHighBitTag, &l.HighBit},
        {kPixelRepresentationTag, &l.PixelRepresentation},
    }};
    for (const auto& [tag, field] : fields) {
        const auto value = doc->unsignedShort(tag);
        if (!value)
            return missing;
        *field = *value;
    }
    l.PhotometricInterpretation = doc->value(kPhotometricInterpretationTag);

    if (!previewSizeFits(static_cast<std::uint32_t>(l.Rows), static_cast<std::uint32_t>(l.Columns)))
        return Error{"图像尺寸超出快速预览范围；仍可查看和修改 Tag"};
    if (l.SamplesPerPixel != 1 || (l.PhotometricInterpretation != "MONOCHROME1" &&
                                   l.PhotometricInterpretation != "MONOCHROME2"))
        return Error{"JPEG 2000 快速预览暂只支持 MONOCHROME 灰度图像；仍可查看和修改 Tag"};
    if ((l.BitsAllocated != 8 && l.BitsAllocated != 16) || l.BitsStored < 1 ||
        l.BitsStored > l.BitsAllocated || l.HighBit < l.BitsStored - 1 ||
        l.HighBit >= l.BitsAllocated || l.PixelRepresentation > 1)
        return Error{"JPEG 2000 像素位深或 High Bit 无效；仍可查看和修改 Tag"};
    return l;
}

Result<FileBytes> firstJPEG2000Frame(ByteView basicOffsetTable, std::span<const ByteView> fragments,
                                     DcmItem& metadata, std::int64_t frames,
                                     const locatorLimits& limits) {
    if (frames < 1 || frames > 100000)
        return Error{"JPEG 2000 帧数无效或超出快速预览范围"};
    auto tables = readOffsetTables(basicOffsetTable, metadata);
    if (!tables)
        return Error{"JPEG 2000 偏移表无效；仍可查看和修改 Tag"};
    if (tables->basic.empty() && !tables->extended && !tables->extendedLengths) {
        // A JPEG 2000 codestream cannot be found by a scan for JPEG markers, so without an
        // offset table only a single frame, made of all fragments, is certain.
        if (frames > 1)
            return Error{"多帧 JPEG 2000 缺少可靠偏移表，暂不支持图像预览；仍可查看和修改 Tag"};
        tables->basic.push_back(0);
    }
    const auto plan = planFrames(*tables, fragments, frames, codecFamily::jpeg, limits);
    if (!plan)
        return Error{"JPEG 2000 帧边界、偏移表或首帧大小无效；仍可查看和修改 Tag"};
    auto frame = readFrame(*plan, fragments, 0);
    if (!frame)
        return Error{"无法读取 JPEG 2000 图像首帧；仍可查看和修改 Tag"};
    return std::move(frame).value();
}

Result<document> decodedJPEG2000PreviewDocument(const document& doc, const jpeg2000Decoder& hook) {
    TW_TRY_ASSIGN(const jpeg2000Layout layout, jpeg2000DocumentLayout(&doc));
    const auto frames = previewFrameCount(doc);
    if (!frames)
        return Error{"JPEG 2000 帧数无效或超出快速预览范围"};
    for (const element& e : doc.elements) {
        if ((e.tag == kExtendedOffsetTableTag || e.tag == kExtendedOffsetTableLengthsTag) &&
            e.vr != "OV")
            return Error{"JPEG 2000 扩展偏移表格式无效；仍可查看和修改 Tag"};
    }
    TW_TRY_ASSIGN(const PixelFragments pixel,
                  pixelFragments(doc.rawValue(kPixelDataTag).value_or(ByteView{})));
    const metadataRecord metadata = previewMetadata(doc);
    TW_TRY_ASSIGN(const FileBytes frame,
                  firstJPEG2000Frame(pixel.offsetTable, pixel.fragments, *metadata, *frames, {}));

    auto pixels = hook(frame, layout);
    if (!pixels)
        return Error{pixels.error().message + "；仍可查看和修改 Tag，导出保留原像素"};
    const std::size_t expected = static_cast<std::size_t>(layout.Rows) *
                                 static_cast<std::size_t>(layout.Columns) *
                                 static_cast<std::size_t>(layout.BitsAllocated / 8);
    if (pixels->size() != expected)
        return Error{"JPEG 2000 解码像素长度与图像结构不匹配；仍可查看和修改 Tag"};
    return decodedDocument(doc, std::move(pixels).value(), false);
}

} // namespace tagwright::dicomcore
