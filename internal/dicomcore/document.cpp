#include "document.hpp"

#include "dicomcore/text.hpp"
#include "dictionary.hpp"
#include "filesystem.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tagwright::dicomcore {
namespace {

// A VR's two letters as one number, so that a VR is classified by one switch: every element
// read asks what its VR is, and comparing it with each name of a list in turn cost a scan a
// sixth of its time. Anything but two characters is 0, which no list below holds.
constexpr std::uint16_t vrCode(std::string_view vr) {
    return vr.size() == 2 ? static_cast<std::uint16_t>(static_cast<unsigned char>(vr[0]) << 8 |
                                                       static_cast<unsigned char>(vr[1]))
                          : 0;
}

constexpr std::uint16_t operator""_vr(const char* letters, std::size_t size) {
    return vrCode(std::string_view(letters, size));
}

} // namespace

std::string tagText(Tag tag) {
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%08X", tag);
    return std::string(text.data(), 8);
}

Result<Tag> parseTag(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != '(' && c != ')' && c != ',' && c != ' ')
            digits.push_back(c);
    }
    if (digits.size() != 8)
        return Error{"标签格式必须为 8 位十六进制"};
    Tag tag = 0;
    for (char c : digits) {
        const int d = hexDigitValue(c);
        if (d < 0)
            return Error{"标签格式必须为 8 位十六进制"};
        tag = (tag << 4) | static_cast<Tag>(d);
    }
    return tag;
}

TagInfo tagInfo(Tag tag) {
    const auto entry = lookupTag(tag);
    if (!entry || entry->vrs.empty())
        return {"Unknown", "UN"};
    return {std::string(entry->keyword), std::string(entry->vrs.substr(0, 2))};
}

std::string tagVM(Tag tag) {
    const auto entry = lookupTag(tag);
    return entry ? std::string(entry->vm) : std::string("unknown");
}

bool textVR(std::string_view vr) {
    switch (vrCode(vr)) {
    case "AE"_vr:
    case "AS"_vr:
    case "CS"_vr:
    case "DA"_vr:
    case "DS"_vr:
    case "DT"_vr:
    case "IS"_vr:
    case "LO"_vr:
    case "LT"_vr:
    case "PN"_vr:
    case "SH"_vr:
    case "ST"_vr:
    case "TM"_vr:
    case "UC"_vr:
    case "UI"_vr:
    case "UR"_vr:
    case "UT"_vr:
        return true;
    default:
        return false;
    }
}

bool longVR(std::string_view vr) {
    switch (vrCode(vr)) {
    case "OB"_vr:
    case "OD"_vr:
    case "OF"_vr:
    case "OL"_vr:
    case "OV"_vr:
    case "OW"_vr:
    case "SQ"_vr:
    case "UC"_vr:
    case "UR"_vr:
    case "UT"_vr:
    case "UN"_vr:
    case "SV"_vr:
    case "UV"_vr:
        return true;
    default:
        return false;
    }
}

bool charsetVR(std::string_view vr) {
    switch (vrCode(vr)) {
    case "LO"_vr:
    case "LT"_vr:
    case "PN"_vr:
    case "SH"_vr:
    case "ST"_vr:
    case "UC"_vr:
    case "UT"_vr:
        return true;
    default:
        return false;
    }
}

Result<ElementHeader> header(ByteView buffer, std::size_t offset, bool implicit) {
    if (!fits(buffer.size(), offset, 8))
        return Error{"DICOM 元素头被截断"};
    const std::uint16_t group = loadU16(buffer, offset);
    const std::uint16_t number = loadU16(buffer, offset + 2);
    const Tag tag = (static_cast<Tag>(group) << 16) | number;
    if (implicit || group == 0xFFFE)
        return ElementHeader{tagInfo(tag).vr, offset + 8, loadU32(buffer, offset + 4)};

    std::string vr(reinterpret_cast<const char*>(buffer.data() + offset + 4), 2);
    if (!longVR(vr))
        return ElementHeader{std::move(vr), offset + 8, loadU16(buffer, offset + 6)};
    if (!fits(buffer.size(), offset, 12))
        return Error{"DICOM 元素头被截断"};
    return ElementHeader{std::move(vr), offset + 12, loadU32(buffer, offset + 8)};
}

Result<std::size_t> skipUndefined(ByteView buffer, std::size_t offset, bool implicit, Tag delimiter,
                                  int depth) {
    if (depth > 64)
        return Error{"DICOM 序列嵌套过深"};
    const Tag other =
        delimiter == kSequenceDelimitationTag ? kItemDelimitationTag : kSequenceDelimitationTag;
    std::size_t p = offset;
    for (;;) {
        if (p >= buffer.size())
            return Error{"DICOM 缺少序列结束符"};
        if (buffer.size() - p < 8)
            return Error{"DICOM 序列被截断"};
        TW_TRY_ASSIGN(const ElementHeader h, header(buffer, p, implicit));
        const Tag tag = tagAt(buffer, p);
        if (tag == delimiter) {
            if (h.length != 0)
                return Error{"DICOM 分隔符长度错误"};
            return p + 8;
        }
        if (tag == other)
            return Error{"DICOM 序列分隔符不匹配"};
        if (h.length == kUndefinedLength) {
            const bool isItem = tag == kItemTag;
            TW_TRY_ASSIGN(p, skipUndefined(buffer, h.valueOffset,
                                           isItem ? implicit : contentsImplicit(implicit, h.vr),
                                           isItem ? kItemDelimitationTag : kSequenceDelimitationTag,
                                           depth + 1));
            continue;
        }
        if (!fits(buffer.size(), h.valueOffset, h.length))
            return Error{"DICOM 序列长度错误"};
        p = h.valueOffset + h.length;
    }
}

Result<FileBytes> encodeElement(Tag tag, std::string_view vr, ByteView value, bool implicit) {
    const std::size_t padded = value.size() + value.size() % 2;
    const bool shortForm = !implicit && !longVR(vr);
    if (shortForm && padded > 0xFFFE)
        return Error{"标签值过长"};
    // A length of 0xFFFFFFFF means "undefined" and anything larger would be cut to 32 bits:
    // either way the file would be corrupt, so such a value cannot be encoded at all.
    if (padded >= kUndefinedLength)
        return Error{"标签值过长"};

    FileBytes out;
    out.reserve(12 + padded);
    appendU16(out, groupOf(tag));
    appendU16(out, elementOf(tag));
    if (implicit) {
        appendU32(out, static_cast<std::uint32_t>(padded));
    } else {
        out.push_back(vr.size() > 0 ? static_cast<std::uint8_t>(vr[0]) : ' ');
        out.push_back(vr.size() > 1 ? static_cast<std::uint8_t>(vr[1]) : ' ');
        if (shortForm) {
            appendU16(out, static_cast<std::uint16_t>(padded));
        } else {
            appendU16(out, 0);
            appendU32(out, static_cast<std::uint32_t>(padded));
        }
    }
    out.insert(out.end(), value.begin(), value.end());
    if (padded != value.size())
        out.push_back(vr == "UI" ? 0x00 : 0x20);
    return out;
}

std::string_view trimTrailingBlanksAndNuls(std::string_view text) {
    const auto end = text.find_last_not_of(std::string_view(" \0", 2));
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

const element* document::find(Tag tag) const {
    for (const element& e : elements) {
        if (e.tag == tag)
            return &e;
    }
    return nullptr;
}

element* document::find(Tag tag) {
    return const_cast<element*>(std::as_const(*this).find(tag));
}

std::string document::value(Tag tag) const {
    const element* e = find(tag);
    if (e == nullptr || !textVR(e->vr))
        return {};
    return std::string(trimTrailingBlanksAndNuls(asText(e->value)));
}

std::optional<ByteView> document::rawValue(Tag tag) const {
    const element* e = find(tag);
    if (e == nullptr)
        return std::nullopt;
    return e->value;
}

Result<std::uint16_t> document::unsignedShort(Tag tag) const {
    const element* e = find(tag);
    if (e == nullptr || e->value.size() != 2)
        return Error{"缺少有效的图像结构标签"};
    return loadU16(e->value, 0);
}

ByteView document::keep(FileBytes bytes) {
    return ByteView(m_owned.emplace_back(std::move(bytes)));
}

Result<element> document::makeElement(Tag tag, std::string_view vr, std::string_view value) {
    TW_TRY_ASSIGN(FileBytes encoded, encodeElement(tag, vr, value, implicit));
    const std::size_t padded = value.size() + value.size() % 2;
    const std::size_t headerLength = encoded.size() - padded;
    const FileBytes& stored = m_owned.emplace_back(std::move(encoded));
    const ByteView raw(stored);
    return element{tag, std::string(vr), raw, raw.subspan(headerLength, value.size())};
}

} // namespace tagwright::dicomcore

// ---- Reading -----------------------------------------------------------------------------------

#include "dataset_parser.hpp"
#include "preflight.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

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

namespace {

// Faulting in fresh memory one 4 KiB page at a time is what reading a large file costs most;
// asking for huge pages makes reading 512 MiB several times faster. Only a hint: where the
// system has none, nothing changes.
void adviseHugePages(std::uint8_t* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
    if (last > first)
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace

WholeFile readWholeFile(const std::filesystem::path& path, const ReadHold& hold) {
    const int fd = fileSystemOps().openat(AT_FDCWD, path.c_str(),
                                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) {
        WholeFile out;
        out.failure = WholeFile::Failure::open;
        return out;
    }
    WholeFile out = readWholeFile(fd, hold);
    ::close(fd);
    return out;
}

WholeFile readWholeFile(int fd, const ReadHold& hold) {
    WholeFile out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
        out.failure = WholeFile::Failure::sizeOrKind;
        return out;
    }
    const auto holds = [&hold](std::size_t bytes) { return !hold || hold(bytes); };
    if (!holds(static_cast<std::size_t>(st.st_size) + 1)) {
        out.failure = WholeFile::Failure::read;
        return out;
    }

    // Read one byte past the limit so that a file that grew since fstat is caught.
    auto buffer = std::make_shared<FileBytes>();
    bool failed = false;
    try {
        buffer->reserve(static_cast<std::size_t>(st.st_size) + 1);
        adviseHugePages(buffer->data(), buffer->capacity());
        buffer->resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t total = 0;
        for (;;) {
            if (total == buffer->size()) {
                const std::size_t more = std::min<std::size_t>(total * 2 + 4096, kMaxFileSize + 1);
                if (total > kMaxFileSize || !holds(more)) {
                    failed = true;
                    break;
                }
                buffer->resize(more);
            }
            const ssize_t n = fileSystemOps().pread(
                fd, buffer->data() + total, buffer->size() - total, static_cast<off_t>(total));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0)
                break;
            total += static_cast<std::size_t>(n);
        }
        buffer->resize(total);
        failed = failed || total > kMaxFileSize;
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (failed) {
        out.failure = WholeFile::Failure::read;
        return out;
    }
    out.bytes = std::move(buffer);
    return out;
}

ReadOutcome readDocument(WholeFile file, Gate gate, std::size_t expectedElements) {
    ReadOutcome out;
    if (file.failure) {
        out.error = Error{*file.failure == WholeFile::Failure::sizeOrKind
                              ? "文件不可读取或超过 512 MiB 限制"
                              : "无法读取文件"};
        return out;
    }
    out.bytes = file.bytes;
    auto parsed = parseDocument(std::move(file.bytes), gate, expectedElements);
    if (parsed)
        out.doc = std::move(parsed).value();
    else
        out.error = parsed.error();
    return out;
}

ReadOutcome readDocument(const std::filesystem::path& path, const ReadHold& hold) {
    return readDocument(readWholeFile(path, hold));
}

ReadOutcome readDocument(int fd, const ReadHold& hold) {
    return readDocument(readWholeFile(fd, hold));
}

} // namespace tagwright::dicomcore
