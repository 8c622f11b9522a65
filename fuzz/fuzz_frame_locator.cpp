// Any bytes as an encapsulated Pixel Data value with a frame count and offset tables: the frame
// locator plans or refuses, never crashes, and every planned frame lies inside the fragments and
// within the size limit.
#include "compressed.hpp"

#include <cstdlib>

using namespace tagwright::dicomcore;

namespace {

std::vector<std::uint64_t> table(ByteView b, std::size_t width) {
    std::vector<std::uint64_t> out;
    for (std::size_t at = 0; at + width <= b.size(); at += width)
        out.push_back(width == 4 ? loadU32(b, at) : loadU64(b, at));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // Byte 0: the frame count; byte 1: the family, whether the Basic Offset Table's bytes stand
    // for an extended table instead, and whether the fragments' sizes give its lengths.
    const std::int64_t frames = data[0] % 9;
    const std::uint8_t flags = data[1];
    const auto pixel = pixelFragments(ByteView(data + 2, size - 2));
    if (!pixel)
        return 0;
    offsetTables tables;
    if (flags & 2) {
        tables.extended = table(pixel->offsetTable, 8);
        if (flags & 4) {
            std::vector<std::uint64_t> lengths;
            for (const ByteView f : pixel->fragments)
                lengths.push_back(f.size() - (flags & 8 ? 1 : 0));
            lengths.resize(tables.extended->size(), 1);
            tables.extendedLengths = lengths;
        }
    } else {
        tables.basic = table(pixel->offsetTable, 4);
    }
    locatorLimits limits;
    limits.maxFrameBytes = (flags & 16) ? 64 : kMaxEncodedFrameBytes;
    const auto plan = planFrames(tables, pixel->fragments, frames,
                                 (flags & 1) ? codecFamily::jpegLS : codecFamily::jpeg, limits);
    if (!plan)
        return 0;
    if (plan->frames.size() != static_cast<std::size_t>(frames))
        std::abort();
    std::size_t total = 0;
    for (const ByteView f : pixel->fragments)
        total += f.size();
    for (std::size_t k = 0; k < plan->frames.size(); ++k) {
        const auto frame = readFrame(*plan, pixel->fragments, k);
        if (!frame || frame->size() != plan->frames[k].length || frame->size() == 0 ||
            frame->size() > limits.maxFrameBytes || frame->size() > total)
            std::abort();
    }
    return 0;
}
