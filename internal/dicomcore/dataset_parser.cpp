#include "dataset_parser.hpp"

#include "preflight.hpp"

#include <algorithm>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/oflog/oflog.h>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright::dicomcore {
namespace {

// Values above this size stay in our buffer: the parser records where they are and skips them.
constexpr Uint32 kParserMaxReadLength = 4096;

class MemoryStreamFactory;

// A buffer stream that can hand out factories, so the parser defers large values instead of
// copying them (it does that for file streams only, otherwise).
class MemoryInputStream : public DcmInputBufferStream {
public:
    MemoryInputStream(ByteView whole, std::size_t start) : m_whole(whole) {
        setBuffer(whole.data(), static_cast<offile_off_t>(whole.size()));
        setEos();
        if (start > 0)
            skip(static_cast<offile_off_t>(start));
    }
    DcmInputStreamFactory* newFactory() const override;

private:
    ByteView m_whole;
};

class MemoryStreamFactory : public DcmInputStreamFactory {
public:
    MemoryStreamFactory(ByteView whole, std::size_t offset) : m_whole(whole), m_offset(offset) {}
    DcmInputStream* create() const override { return new MemoryInputStream(m_whole, m_offset); }
    DcmInputStreamFactory* clone() const override { return new MemoryStreamFactory(*this); }
    DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

private:
    ByteView m_whole;
    std::size_t m_offset;
};

DcmInputStreamFactory* MemoryInputStream::newFactory() const {
    return new MemoryStreamFactory(m_whole, static_cast<std::size_t>(tell()));
}

std::string standardDictionaryPath() {
    const std::string paths = DCM_DICT_DEFAULT_PATH;
    for (std::size_t start = 0; start <= paths.size();) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos)
            end = paths.size();
        const std::string path = paths.substr(start, end - start);
        if (path.size() >= 9 && path.compare(path.size() - 9, 9, "dicom.dic") == 0)
            return path;
        start = end + 1;
    }
    return {};
}

constexpr std::uint64_t kMaxInsertionSteps = 20000000;

// The steps the parser takes to file one dataset's elements in tag order: each element read
// steps back over every element already read whose tag is larger, so the count of pairs out of
// order (a reversed dataset of n elements costs n²/2).
std::uint64_t insertionSteps(std::span<const element> elements) {
    std::vector<Tag> tags;
    tags.reserve(elements.size());
    for (const element& e : elements)
        tags.push_back(e.tag);
    if (std::is_sorted(tags.begin(), tags.end()))
        return 0;
    std::vector<Tag> scratch(tags.size());
    std::uint64_t steps = 0;
    for (std::size_t width = 1; width < tags.size(); width *= 2) {
        for (std::size_t low = 0; low < tags.size(); low += 2 * width) {
            const std::size_t mid = std::min(low + width, tags.size());
            const std::size_t high = std::min(low + 2 * width, tags.size());
            std::size_t i = low;
            std::size_t j = mid;
            std::size_t k = low;
            while (i < mid && j < high) {
                if (tags[j] < tags[i]) {
                    steps += mid - i; // every tag left in the first half is larger
                    scratch[k++] = tags[j++];
                } else {
                    scratch[k++] = tags[i++];
                }
            }
            while (i < mid)
                scratch[k++] = tags[i++];
            while (j < high)
                scratch[k++] = tags[j++];
        }
        tags.swap(scratch);
    }
    return steps;
}

// In implicit VR the parser reads an element as a sequence when its own dictionary says SQ,
// whatever ours says.
bool parserReadsAsSequence(Tag tag) {
    return DcmTag(groupOf(tag), elementOf(tag)).getEVR() == EVR_SQ;
}

struct ParserWorkload {
    std::int64_t elements = 0;
    std::int64_t items = 0;
    std::uint64_t steps = 0;

    Status add(std::span<const element> list, bool implicit, bool topLevel, int depth) {
        if (depth > kMaxDepth)
            return Error{"DICOM 序列嵌套超过 64 层"};
        elements += static_cast<std::int64_t>(list.size());
        if (elements > kMaxElements)
            return Error{"DICOM 标签数量超过 100000 个"};
        steps += insertionSteps(list);
        if (steps > kMaxInsertionSteps)
            return Error{"DICOM 标签顺序严重错乱，无法解析"};
        ReadingMode mode(implicit, topLevel);
        for (const element& e : list) {
            const bool readImplicit = mode.headerImplicit(e);
            const bool contentsMode = mode.inForce();
            mode.after(e);
            TW_TRY_ASSIGN(const ElementHeader h, header(e.raw, 0, readImplicit));
            const bool undefined = h.length == kUndefinedLength;
            if (e.tag == kPixelDataTag && undefined)
                continue;
            const bool ours = h.vr == "SQ" || (h.vr == "UN" && undefined);
            if (!ours && !(readImplicit && parserReadsAsSequence(e.tag)))
                continue;
            const bool itemsImplicit = contentsImplicit(contentsMode, h.vr);
            auto split = inspectSequenceItems(e.value, itemsImplicit, depth + 1);
            if (!split) {
                if (ours)
                    return split.error();
                continue; // not items at all: the parser gives up on it at once
            }
            items += static_cast<std::int64_t>(split->size());
            if (items > kMaxItems)
                return Error{"DICOM 序列项数量超过 100000 个"};
            for (const auto& item : *split)
                TW_TRY(add(item, itemsImplicit, false, depth + 1));
        }
        return {};
    }
};

// The VRs the parser knows. For any other two letters it sizes the length field by rules of its
// own, 4 bytes for some ("ZZ", "ox") and 2 for others ("??"), where our walk always reads 2.
bool standardVR(std::string_view vr) {
    static constexpr std::string_view kShort[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT",
                                                  "FD", "FL", "IS", "LO", "LT", "PN", "SH",
                                                  "SL", "SS", "ST", "TM", "UI", "UL", "US"};
    // Letter by letter: asked for every element of every file read, where a comparison of texts
    // calls a library function for each name.
    return longVR(vr) ||
           (vr.size() == 2 &&
            std::any_of(std::begin(kShort), std::end(kShort), [&](std::string_view known) {
                return known[0] == vr[0] && known[1] == vr[1];
            }));
}

bool explicitVRsKnown(std::span<const element> list, bool implicit, bool topLevel, int depth) {
    ReadingMode mode(implicit, topLevel);
    for (const element& e : list) {
        const bool readImplicit = mode.headerImplicit(e);
        const bool contentsMode = mode.inForce();
        mode.after(e);
        if (!readImplicit && !standardVR(e.vr))
            return false;
        const auto h = header(e.raw, 0, readImplicit);
        if (!h)
            return false;
        const bool undefined = h->length == kUndefinedLength;
        if (e.tag == kPixelDataTag && undefined)
            continue;
        if (e.vr != "SQ" && !(e.vr == "UN" && undefined))
            continue;
        const bool itemsImplicit = contentsImplicit(contentsMode, e.vr);
        const auto items = inspectSequenceItems(e.value, itemsImplicit, depth + 1);
        if (!items)
            return false;
        for (const auto& item : *items) {
            if (!explicitVRsKnown(item, itemsImplicit, false, depth + 1))
                return false;
        }
    }
    return true;
}

} // namespace

void initialisePlatformParser() {
    static std::once_flag once;
    std::call_once(once, [] {
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        DcmDataDictionary& dictionary = dcmDataDict.wrlock();
        dictionary.reloadDictionaries(OFFalse, OFFalse);
        dictionary.loadDictionary(standardDictionaryPath().c_str());
        dcmDataDict.wrunlock();
    });
}

Result<std::shared_ptr<DcmFileFormat>> parseWithPlatform(ByteView file,
                                                         const ParseOptions& options) {
    initialisePlatformParser();
    // The parser never decodes or converts pixel data while reading, so both pixel options are
    // met by reading the structure alone; it never checks the character set either (the
    // callers do, where it matters).
    (void)options;
    MemoryInputStream stream(file, 0);
    auto format = std::make_shared<DcmFileFormat>();
    format->transferInit();
    const OFCondition status =
        format->read(stream, EXS_Unknown, EGL_noChange, kParserMaxReadLength);
    format->transferEnd();
    if (status.bad())
        return Error{"DICOM 标准解析未通过，拒绝修改"};
    return format;
}

Result<std::int64_t> boundParserWork(std::span<const element> topLevel, bool implicit) {
    initialisePlatformParser();
    ParserWorkload workload;
    TW_TRY(workload.add(topLevel, implicit, true, 0));
    return workload.elements;
}

bool parserReadsEveryHeaderAsWeDo(std::span<const element> topLevel, bool implicit) {
    return explicitVRsKnown(topLevel, implicit, true, 0);
}

} // namespace tagwright::dicomcore
