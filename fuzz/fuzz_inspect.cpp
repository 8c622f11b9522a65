// Any bytes give a tag list or an error, never a crash, a hang or a runaway allocation; a list
// keeps its bounds: at most 100000 rows, depth first with well-formed paths, and every value is
// well-formed UTF-8 of at most 16384 characters plus the cut mark.
#include "charset.hpp"
#include "inspect.hpp"

#include <cstdlib>

using namespace tagwright::dicomcore;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

std::size_t codePoints(const std::string& text) {
    std::size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1u : 0u;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto preview = inspectBytes(ByteView(data, size), "/fuzz/input.dcm");
    if (!preview) {
        require(!preview.error().message.empty());
        return 0;
    }
    require(preview->FileName == "input.dcm");
    require(preview->Rows.size() <= kMaxPreviewRows);
    int previousDepth = -1;
    for (const TagValue& row : preview->Rows) {
        require(row.Depth >= 0 && row.Depth <= 64 && row.Depth <= previousDepth + 1);
        require(row.Tag.size() == 8 && row.Path.size() >= 8);
        require(row.Path.compare(row.Path.size() - 8, 8, row.Tag) == 0);
        require((row.Depth == 0) == (row.Path.size() == 8));
        require(validUtf8(row.Value));
        require(codePoints(row.Value) <= kPreviewCharacters + 10);
        previousDepth = row.Depth;
    }
    return 0;
}
