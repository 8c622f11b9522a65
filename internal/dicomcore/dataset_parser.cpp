#include "dataset_parser.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/oflog/oflog.h>
#include <mutex>
#include <string>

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

} // namespace tagwright::dicomcore
