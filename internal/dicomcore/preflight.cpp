/*
 * Walks raw DICOM bytes into flat lists of element views and refuses data whose lengths,
 * delimiters, nesting or counts break the limits. Each walk covers one level: a nested sequence is
 * stepped over as one element, and its items are split only when its value is passed on. The
 * budget check does that, going down level by level and adding to totals shared by the whole tree.
 * It needs a list already walked, as it reads each header again from the element's own bytes.
 */
#include "preflight.hpp"

#include <algorithm>
#include <array>

namespace tagwright::dicomcore {
namespace {

// Matching is by exact text, so padding must be trimmed from a UID first. An entry added here also
// counts as encapsulated unless encapsulatedSyntax excludes it by name.
constexpr std::array<std::string_view, 13> kSupportedSyntaxes = {
    "1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.5",
    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.57",
    "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81",
    "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.92",
    "1.2.840.10008.1.2.4.93",
};

} // namespace

bool supportedSyntax(std::string_view uid) {
    return std::find(kSupportedSyntaxes.begin(), kSupportedSyntaxes.end(), uid) !=
           kSupportedSyntaxes.end();
}

bool encapsulatedSyntax(std::string_view uid) {
    return supportedSyntax(uid) && uid != "1.2.840.10008.1.2" && uid != "1.2.840.10008.1.2.1";
}

// Steps from item to item by their lengths without reading the fragments. With an empty offset
// table at 0 and one fragment of 10 bytes, p goes 0, 8, 26; the delimiter at 26 makes the result
// 34.
Result<std::size_t> encapsulatedEnd(ByteView bytes, std::size_t offset) {
    std::int64_t items = 0;
    std::size_t p = offset;
    for (;;) {
        if (!fits(bytes.size(), p, 8))
            return Error{"封装 PixelData 被截断或缺少结束符"};
        const Tag tag = tagAt(bytes, p);
        const std::uint32_t length = loadU32(bytes, p + 4);
        if (tag == kSequenceDelimitationTag) {
            // The offset table counts as the first item, so two items mean the table and at least
            // one fragment.
            if (length == 0 && items >= 2)
                return p + 8;
            return Error{"封装 PixelData 缺少偏移表或像素片段"};
        }
        if (tag != kItemTag || length == kUndefinedLength || length % 2 != 0 ||
            !fits(bytes.size(), p + 8, length))
            return Error{"封装 PixelData 片段长度或边界无效"};
        // The offset table may be empty but otherwise holds 4-byte entries; a fragment may not be
        // empty.
        if ((items == 0 && length % 4 != 0) || (items > 0 && length == 0))
            return Error{"封装 PixelData 偏移表或片段为空或无效"};
        // The extra one is the offset table: 100000 fragments pass and the next is refused before
        // it is stepped over.
        if (items == kMaxFragments + 1)
            return Error{"封装 PixelData 片段数量超过 100000 个"};
        p += 8 + static_cast<std::size_t>(length);
        ++items;
    }
}

Status preflightElements(std::span<const element> elements, bool implicit) {
    // One budget serves the whole recursion, so the limits hold for the file and not for each
    // sequence.
    preflightBudget budget;
    return budget.check(elements, implicit, true, 0);
}

Status preflightBudget::check(std::span<const element> elements, bool implicit, bool topLevel,
                              int depth) {
    if (depth > kMaxDepth)
        return Error{"DICOM 序列嵌套超过 64 层"};
    if (elementCount + static_cast<std::int64_t>(elements.size()) > kMaxElements)
        return Error{"DICOM 标签数量超过 100000 个"};
    elementCount += static_cast<std::int64_t>(elements.size());

    for (const element& e : elements) {
        if (groupOf(e.tag) == 0xFFFE)
            return Error{"DICOM 数据集中存在意外序列分隔符"};
        // File meta elements are explicit VR whatever mode the rest of the dataset uses.
        const bool explicitHere = topLevel && groupOf(e.tag) == 0x0002;
        TW_TRY_ASSIGN(const ElementHeader h, header(e.raw, 0, explicitHere ? false : implicit));
        const bool undefined = h.length == kUndefinedLength;
        if (e.tag == kPixelDataTag && undefined) {
            TW_TRY_ASSIGN(const std::size_t end, encapsulatedEnd(e.value, 0));
            // The value includes its closing delimiter, so the fragments must end exactly where
            // the value does.
            if (end != e.value.size())
                return Error{"封装 PixelData 结束位置无效"};
            continue;
        }
        // A UN element of undefined length holds items like a sequence; one with a defined length
        // stays opaque and is not opened.
        if (h.vr == "SQ" || (h.vr == "UN" && undefined)) {
            const bool itemsImplicit = contentsImplicit(implicit, h.vr);
            TW_TRY_ASSIGN(const auto items,
                          inspectSequenceItems(e.value, itemsImplicit, depth + 1));
            if (itemCount + static_cast<std::int64_t>(items.size()) > kMaxItems)
                return Error{"DICOM 序列项数量超过 100000 个"};
            itemCount += static_cast<std::int64_t>(items.size());
            for (const auto& item : items)
                TW_TRY(check(item, itemsImplicit, false, depth + 1));
        }
    }
    return {};
}

Result<RawElements> inspectRawElements(ByteView dataset, bool implicit, bool topLevel, int depth) {
    if (depth > kMaxDepth)
        return Error{"标签序列嵌套过深"};
    RawElements out;
    out.implicit = implicit;
    bool sawSyntax = false;
    std::size_t p = 0;
    for (;;) {
        // Landing exactly on the end is the sole way to succeed; an empty range gives an empty
        // list, except at the top level, where the transfer syntax must have been seen.
        if (p == dataset.size()) {
            if (topLevel && !sawSyntax)
                return Error{"DICOM 文件缺少传输语法"};
            return out;
        }
        if (static_cast<std::int64_t>(out.elements.size()) >= kMaxElements)
            return Error{"DICOM 标签数量超过 100000 个"};
        if (dataset.size() - p < 8)
            return Error{"原始标签被截断"};
        const Tag tag = tagAt(dataset, p);
        if (groupOf(tag) == 0xFFFE)
            return Error{"原始标签包含意外序列分隔符"};
        const bool explicitHere = topLevel && groupOf(tag) == 0x0002;
        TW_TRY_ASSIGN(const ElementHeader h,
                      header(dataset, p, explicitHere ? false : out.implicit));
        std::size_t end = 0;
        if (h.length == kUndefinedLength) {
            if (tag == kPixelDataTag) {
                TW_TRY_ASSIGN(end, encapsulatedEnd(dataset, h.valueOffset));
            } else {
                TW_TRY_ASSIGN(end, skipUndefined(dataset, h.valueOffset,
                                                 contentsImplicit(out.implicit, h.vr),
                                                 kSequenceDelimitationTag, depth));
            }
        } else {
            if (!fits(dataset.size(), h.valueOffset, h.length))
                return Error{"原始标签长度无效"};
            end = h.valueOffset + h.length;
        }
        // Must come before the subspan calls, whose behaviour is undefined when the range lies
        // outside the data.
        if (end > dataset.size() || end < h.valueOffset)
            return Error{"原始标签长度无效"};
        const ByteView raw = dataset.subspan(p, end - p);
        out.elements.push_back(element{tag, h.vr, raw, raw.subspan(h.valueOffset - p)});
        if (topLevel && tag == kTransferSyntaxTag) {
            // UIDs are padded to even length: the 17 characters of the implicit syntax take 18
            // bytes and would match nothing untrimmed.
            const std::string_view syntax =
                trimTrailingBlanksAndNuls(asText(out.elements.back().value));
            if (!supportedSyntax(syntax))
                return Error{"标签预览暂不支持此 DICOM 传输语法"};
            // Takes effect from the next element on; group 0002 elements that follow are still
            // read as explicit.
            out.implicit = syntax == "1.2.840.10008.1.2";
            sawSyntax = true;
        }
        p = end;
    }
}

Result<std::vector<std::vector<element>>> inspectSequenceItems(ByteView value, bool implicit,
                                                               int depth) {
    if (depth > kMaxDepth)
        return Error{"DICOM 序列嵌套超过 64 层"};
    std::vector<std::vector<element>> items;
    std::int64_t elementsInItems = 0;
    std::size_t p = 0;
    // A sequence of defined length may end without a delimiter, and an empty value gives no items.
    while (p < value.size()) {
        if (value.size() - p < 8)
            return Error{"原始序列项被截断"};
        const Tag tag = tagAt(value, p);
        const std::uint32_t length = loadU32(value, p + 4);
        if (tag == kSequenceDelimitationTag) {
            // A delimiter must be the last 8 bytes, so nothing can hide behind it.
            if (length != 0 || p + 8 != value.size())
                return Error{"原始序列结束符无效"};
            return items;
        }
        if (tag != kItemTag)
            return Error{"原始序列包含无效项目"};
        if (static_cast<std::int64_t>(items.size()) >= kMaxItems)
            return Error{"DICOM 序列项数量超过 100000 个"};
        ByteView content;
        std::size_t next = 0;
        if (length == kUndefinedLength) {
            TW_TRY_ASSIGN(next, skipUndefined(value, p + 8, implicit, kItemDelimitationTag, depth));
            // Here next lies past the 8-byte item delimiter, which the content leaves out: with p
            // at 0 and 20 bytes of content, next is 36 and the length is 36 - 8 - 8 = 20.
            content = value.subspan(p + 8, next - 8 - (p + 8));
        } else {
            if (!fits(value.size(), p + 8, length))
                return Error{"原始序列项长度无效"};
            next = p + 8 + length;
            content = value.subspan(p + 8, length);
        }
        TW_TRY_ASSIGN(RawElements walked, inspectRawElements(content, implicit, false, depth));
        // Each walk limits its own item only; this sum limits all items of the sequence together.
        elementsInItems += static_cast<std::int64_t>(walked.elements.size());
        if (elementsInItems > kMaxElements)
            return Error{"DICOM 标签数量超过 100000 个"};
        items.push_back(std::move(walked.elements));
        p = next;
    }
    return items;
}

} // namespace tagwright::dicomcore
