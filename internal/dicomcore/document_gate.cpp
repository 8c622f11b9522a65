#include "document_gate.hpp"

#include "dataset_parser.hpp"
#include "preflight.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace tagwright::dicomcore {
namespace {

bool recognisedTerm(std::string_view term) {
    static const std::unordered_set<std::string_view> kTerms = [] {
        std::unordered_set<std::string_view> terms = {
            "",
            "ISO_IR 192",
            "GB18030",
            "GBK",
            "ISO 2022 IR 58",
            "ISO 2022 IR 87",
            "ISO 2022 IR 149",
            "ISO 2022 IR 159",
        };
        static const std::vector<std::string> kSingleByte = [] {
            std::vector<std::string> forms;
            for (const char* number : {"6", "13", "100", "101", "109", "110", "126", "127", "138",
                                       "144", "148", "166"}) {
                forms.push_back(std::string("ISO_IR ") + number);
                forms.push_back(std::string("ISO 2022 IR ") + number);
            }
            return forms;
        }();
        for (const std::string& form : kSingleByte)
            terms.insert(form);
        return terms;
    }();
    const auto first = term.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return true;
    term = term.substr(first, term.find_last_not_of(' ') - first + 1);
    return kTerms.count(term) != 0;
}

// Whether the group length (0002,0000) that opens the list counts exactly the group 0002
// elements that follow it.
bool metaGroupLengthExact(const std::vector<element>& elements) {
    const element& length = elements.front();
    if (length.value.size() != 4)
        return false;
    std::uint64_t sum = 0;
    for (auto it = elements.begin() + 1; it != elements.end() && groupOf(it->tag) == 0x0002; ++it)
        sum += it->raw.size();
    return sum == loadU32(length.value, 0);
}

Result<document> parseChecked(SharedBytes bytes, Gate gate, std::size_t expectedElements) {
    const ByteView file(*bytes);
    if (file.size() < kPrefixLength || file[128] != 'D' || file[129] != 'I' || file[130] != 'C' ||
        file[131] != 'M')
        return Error{"需要带 DICM 文件头的标准 DICOM 文件"};

    document doc;
    doc.prefix.assign(file.begin(), file.begin() + kPrefixLength);
    // No more than the bytes could hold, whatever the caller expected.
    doc.elements.reserve(std::min({expectedElements, (file.size() - kPrefixLength) / 8,
                                   static_cast<std::size_t>(kMaxElements)}));
    std::size_t p = kPrefixLength;
    while (p < file.size()) {
        if (static_cast<std::int64_t>(doc.elements.size()) >= kMaxElements)
            return Error{"DICOM 标签数量超过 100000 个"};
        if (file.size() - p < 8)
            return Error{"DICOM 元素被截断"};
        const Tag tag = tagAt(file, p);
        const bool explicitHere = groupOf(tag) == 0x0002 || !doc.implicit;
        TW_TRY_ASSIGN(const ElementHeader h, header(file, p, !explicitHere));
        const bool undefined = h.length == kUndefinedLength;
        std::size_t end = 0;
        if (undefined && tag == kPixelDataTag) {
            if (!encapsulatedSyntax(doc.syntax))
                return Error{"未压缩语法中的 PixelData 不能使用封装编码"};
            TW_TRY_ASSIGN(end, encapsulatedEnd(file, h.valueOffset));
        } else if (undefined) {
            TW_TRY_ASSIGN(end,
                          skipUndefined(file, h.valueOffset, contentsImplicit(!explicitHere, h.vr),
                                        kSequenceDelimitationTag, 0));
        }
        // The pixel encoding is judged before the length: a defined-length PixelData in a
        // compressed syntax is refused for its encoding wherever its length points.
        if (tag == kPixelDataTag && encapsulatedSyntax(doc.syntax) &&
            (!undefined || (h.vr != "OB" && h.vr != "OW")))
            return Error{"压缩 PixelData 必须使用 OB/OW 封装编码"};
        if (!undefined) {
            if (!fits(file.size(), h.valueOffset, h.length))
                return Error{"DICOM 元素长度不正确"};
            end = h.valueOffset + h.length;
        }
        if (end > file.size() || end < h.valueOffset)
            return Error{"DICOM 元素长度不正确"};

        const ByteView raw = file.subspan(p, end - p);
        doc.elements.push_back(element{tag, h.vr, raw, raw.subspan(h.valueOffset - p)});
        if (tag == kTransferSyntaxTag) {
            doc.syntax = std::string(trimTrailingBlanksAndNuls(asText(doc.elements.back().value)));
            if (!supportedSyntax(doc.syntax))
                return Error{"暂不支持此 DICOM 传输语法；文件保持不变"};
            doc.implicit = doc.syntax == "1.2.840.10008.1.2";
        }
        p = end;
    }
    if (doc.syntax.empty())
        return Error{"缺少 TransferSyntaxUID"};

    TW_TRY(preflightElements(doc.elements, doc.implicit));

    std::vector<Tag> tags;
    tags.reserve(doc.elements.size());
    for (const element& e : doc.elements)
        tags.push_back(e.tag);
    std::sort(tags.begin(), tags.end());
    if (std::adjacent_find(tags.begin(), tags.end()) != tags.end())
        return Error{"存在重复顶层标签，拒绝修改"};

    // The command group 0000 belongs to network messages and group 0001 is reserved: neither has
    // a place in a file. At the top level they sort before the file meta group when the file is
    // written, so its own read-back would refuse every output. Inside items nothing is reordered
    // and the parser reads them, so there they stay.
    if (!tags.empty() && groupOf(tags.front()) < 0x0002)
        return Error{"DICOM 文件包含非法的命令组或保留组标签 " + tagText(tags.front())};

    // The gate: the platform parser must accept the whole file. It checks neither the Specific
    // Character Set nor the presence of the meta group length, which it needs to find the end of
    // the meta group reliably, so those two are ours.
    static const Error kGateRefused{"DICOM 标准解析未通过，拒绝修改"};
    if (doc.elements.empty() || doc.elements.front().tag != 0x00020000u)
        return kGateRefused;
    // Before implicit VR data the parser ends the meta group where its length says and reads
    // everything up to there in explicit VR: a length off the end of the group's elements would
    // have it cut elements of the dataset, or of the group, elsewhere than we do.
    if (doc.implicit && !metaGroupLengthExact(doc.elements))
        return kGateRefused;
    // A character set stored under another VR than CS has no text value to check (value() gives
    // the empty text, the default repertoire), while readers that take its bytes as they stand
    // would decode the file's text by it: it is refused like a set the gate does not know.
    if (const element* charset = doc.find(kSpecificCharacterSetTag); charset && charset->vr != "CS")
        return kGateRefused;
    doc.charset = doc.value(kSpecificCharacterSetTag);
    if (!recognisedCharset(doc.charset))
        return kGateRefused;
    if (gate == Gate::run) {
        // A file the parser would spend an unbounded time sorting is one it cannot parse for us,
        // and so is one whose elements it might cut elsewhere than we do.
        if (!boundParserWork(doc.elements, doc.implicit) ||
            !parserReadsEveryHeaderAsWeDo(doc.elements, doc.implicit))
            return kGateRefused;
        ParseOptions options;
        options.skipPixelData = encapsulatedSyntax(doc.syntax);
        options.keepNativePixelData = !options.skipPixelData;
        TW_TRY(parseWithPlatform(file, options));
    }

    doc.buffer = std::move(bytes);
    return doc;
}

} // namespace

bool recognisedCharset(std::string_view value) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = value.find('\\', start);
        if (!recognisedTerm(value.substr(start, end == std::string_view::npos ? end : end - start)))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

Result<document> parseDocument(SharedBytes bytes, Gate gate, std::size_t expectedElements) {
    try {
        return parseChecked(std::move(bytes), gate, expectedElements);
    } catch (...) {
        return Error{"DICOM 解析失败，文件保持不变"};
    }
}

} // namespace tagwright::dicomcore
