// A document's output as the pieces it is made of: the prefix and the stored bytes of every
// element in file order, views into the source buffer and into the bytes encoded for the
// document. An output is written, digested and compared piece by piece, so a large file is never
// held twice in memory only to be written out.
#pragma once

#include "bytes.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tagwright::dicomcore {

class SerialisedOutput {
public:
    // Orders the elements by tag and recomputes the group lengths present outside the file meta
    // group, as the written file holds them; the pieces stay valid while doc lives.
    static Result<SerialisedOutput> of(document& doc TW_LIFETIMEBOUND);

    std::size_t size() const { return m_size; }
    // hashBytes of the whole output.
    std::string hash() const;
    // Whether bytes are the whole output, byte for byte.
    bool equals(ByteView bytes) const;
    // The output in one buffer, for a parser that needs it whole.
    FileBytes gather() const;
    // Writes the output at the descriptor's offset; small pieces go out together.
    bool writeTo(int fd) const;

private:
    std::vector<ByteView> m_pieces;
    std::size_t m_size = 0;
};

// The document of an output already proven, by the digest of its bytes, to be one that reading
// in full accepted: our own walk and structural checks without the platform parser. None when
// the walk fails, which bytes accepted before never do.
std::optional<document> walkProvenOutput(SharedBytes bytes);

} // namespace tagwright::dicomcore
