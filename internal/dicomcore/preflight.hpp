// Structural limits of one file and the raw walkers shared by reading, tag lists and first
// frames. Every bound here is checked before the platform parser sees a byte, so the parser's
// work is bounded too.
#pragma once

#include "document.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tagwright::dicomcore {

constexpr std::uint64_t kMaxFileSize = 536870912; // 512 MiB
constexpr std::int64_t kMaxElements = 100000;
constexpr std::int64_t kMaxItems = 100000;
constexpr std::int64_t kMaxFragments = 100000;
constexpr int kMaxDepth = 64;

bool supportedSyntax(std::string_view uid);
bool encapsulatedSyntax(std::string_view uid);

struct preflightBudget {
    std::int64_t elementCount = 0;
    std::int64_t itemCount = 0;

    Status check(std::span<const element> elements, bool implicit, bool topLevel, int depth);
};

Status preflightElements(std::span<const element> elements, bool implicit);

// The reading mode as a dataset's elements go by: at the top level the file meta group is
// explicit VR and (0002,0010) sets the mode of what follows.
class ReadingMode {
public:
    ReadingMode(bool implicit, bool topLevel)
        : m_implicit(!topLevel && implicit), m_topLevel(topLevel) {}

    // The mode in force at the element, which its contents (items) are read in.
    bool inForce() const { return m_implicit; }
    // Whether the element's own header was read in implicit VR.
    bool headerImplicit(const element& e) const {
        return m_implicit && !(m_topLevel && groupOf(e.tag) == 0x0002);
    }
    void after(const element& e) {
        if (m_topLevel && e.tag == kTransferSyntaxTag)
            m_implicit = trimTrailingBlanksAndNuls(asText(e.value)) == "1.2.840.10008.1.2";
    }

private:
    bool m_implicit;
    bool m_topLevel;
};

struct RawElements {
    std::vector<element> elements;
    bool implicit = false; // the mode in force at the end of the walk
};

// Walks a byte range that holds exactly one dataset; views point into that range.
Result<RawElements> inspectRawElements(ByteView dataset, bool implicit, bool topLevel, int depth);

// Splits a sequence's value into its items' element lists.
Result<std::vector<std::vector<element>>> inspectSequenceItems(ByteView value, bool implicit,
                                                               int depth);

// From the first item after the (7FE0,0010) header: the offset just past the closing delimiter.
Result<std::size_t> encapsulatedEnd(ByteView bytes, std::size_t offset);

} // namespace tagwright::dicomcore
