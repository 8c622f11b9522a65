// The platform's DICOM dataset parser (DCMTK), over bytes in memory. It serves as the
// conformance gate of every read and as the second, independent walk of a tag list.
#pragma once

#include "bytes.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"

#include <cstdint>
#include <memory>
#include <span>

class DcmFileFormat;

namespace tagwright::dicomcore {

struct ParseOptions {
    bool skipPixelData = false;
    bool keepNativePixelData = false;
    bool tolerateUnknownCharset = false;
};

// Parses a whole Part 10 file. Values larger than a few KiB are not copied out of the buffer
// (the parser only steps over them), so the buffer must outlive the returned record and the
// parse costs little memory beyond the file itself. A parser failure is an error; a fault
// raised inside the parser (std::bad_alloc and the like) propagates for the caller to catch.
Result<std::shared_ptr<DcmFileFormat>> parseWithPlatform(ByteView file,
                                                         const ParseOptions& options);

// Checks, before the parser runs, that the elements and items it will build (also inside
// elements that only its dictionary calls sequences) stay within the structural limits, and
// that the steps it takes to sort out-of-order datasets stay few: it files each element into
// tag order by stepping back over every larger one, so a reversed dataset of 100000 elements
// would keep it busy for half a minute. Answers the number of elements at all levels.
Result<std::int64_t> boundParserWork(std::span<const element> topLevel, bool implicit);

// Whether every element read in explicit VR, at any depth, carries a VR the parser knows. For
// letters it does not know the parser may read a 4-byte length field where ours reads 2, and
// then sees elements that our walk takes for value bytes: an edit would leave them as they were
// for every reader like it. Expects a list that passed the structural check.
bool parserReadsEveryHeaderAsWeDo(std::span<const element> topLevel, bool implicit);

// Loads the parser's standard dictionary only (private tags in implicit VR then read as UN,
// as the engine's own walk reads them) and silences its logger; idempotent and thread-safe.
void initialisePlatformParser();

} // namespace tagwright::dicomcore
