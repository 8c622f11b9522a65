// Any bytes through the element header and the undefined-length skip: never a crash, and a
// successful skip ends inside the buffer.
#include "document.hpp"

#include <cstdlib>

using namespace tagwright::dicomcore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    // The same bytes are walked in both encodings, each time from offset 0.
    for (bool implicit : {false, true}) {
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const auto h = header(bytes, offset, implicit);
            if (!h)
                break;
            if (h->valueOffset > bytes.size())
                std::abort();
            if (h->length == kUndefinedLength) {
                for (Tag delimiter : {kSequenceDelimitationTag, kItemDelimitationTag}) {
                    const auto end = skipUndefined(bytes, h->valueOffset,
                                                   contentsImplicit(implicit, h->vr), delimiter, 0);
                    // The delimiter itself takes 8 bytes, a 4-byte tag and a 4-byte length, so a
                    // skip that found it ends at least that far past the value's start.
                    if (end && (*end > bytes.size() || *end < h->valueOffset + 8))
                        std::abort();
                }
                break;
            }
            // A header may announce more bytes than remain; checking first keeps the next offset
            // inside the buffer.
            if (!fits(bytes.size(), h->valueOffset, h->length))
                break;
            offset = h->valueOffset + h->length;
        }
    }
    return 0;
}
