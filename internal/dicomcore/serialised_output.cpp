#include "serialised_output.hpp"

#include "dicomcore/text.hpp"
#include "digest.hpp"
#include "filesystem.hpp"
#include "preflight.hpp"

#include <algorithm>
#include <cstring>

namespace tagwright::dicomcore {
namespace {

// Pieces below this size are copied together and written in one call: most elements are a few
// bytes, and one system call each would cost more than the copy.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

} // namespace

Result<SerialisedOutput> SerialisedOutput::of(document& doc) {
    std::stable_sort(doc.elements.begin(), doc.elements.end(),
                     [](const element& a, const element& b) { return a.tag < b.tag; });
    // One pass for the group sums: elements are in tag order, so a group is one run.
    for (auto first = doc.elements.begin(); first != doc.elements.end();) {
        const std::uint16_t group = groupOf(first->tag);
        auto last = std::find_if(first, doc.elements.end(),
                                 [&](const element& e) { return groupOf(e.tag) != group; });
        std::uint32_t sum = 0;
        element* length = nullptr;
        for (auto e = first; e != last; ++e) {
            if (group > 0x0002 && elementOf(e->tag) == 0 && length == nullptr)
                length = &*e;
            else
                sum += static_cast<std::uint32_t>(e->raw.size());
        }
        // Repeated top-level tags never get this far (reading refuses them), so a group has at
        // most one length element; the sum counts every other element of the group.
        if (length != nullptr) {
            FileBytes value;
            appendU32(value, sum);
            TW_TRY_ASSIGN(FileBytes encoded,
                          encodeElement(length->tag, "UL", ByteView(value), doc.implicit));
            length->vr = "UL";
            length->raw = doc.keep(std::move(encoded));
            length->value = length->raw.subspan(length->raw.size() - 4);
        }
        first = last;
    }

    SerialisedOutput out;
    out.m_pieces.reserve(doc.elements.size() + 1);
    out.m_pieces.push_back(ByteView(doc.prefix));
    out.m_size = doc.prefix.size();
    for (const element& e : doc.elements) {
        out.m_pieces.push_back(e.raw);
        out.m_size += e.raw.size();
    }
    return out;
}

std::string SerialisedOutput::hash() const {
    Sha256 sha;
    for (const ByteView piece : m_pieces)
        sha.update(piece.data(), piece.size());
    return hexText(sha.finish(), HexDigits::lower);
}

bool SerialisedOutput::equals(ByteView bytes) const {
    if (bytes.size() != m_size)
        return false;
    std::size_t at = 0;
    for (const ByteView piece : m_pieces) {
        if (!piece.empty() && std::memcmp(bytes.data() + at, piece.data(), piece.size()) != 0)
            return false;
        at += piece.size();
    }
    return true;
}

FileBytes SerialisedOutput::gather() const {
    FileBytes out;
    out.reserve(m_size);
    for (const ByteView piece : m_pieces)
        out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

bool SerialisedOutput::writeTo(int fd) const {
    FileBytes staged;
    staged.reserve(std::min(m_size, kWriteChunk));
    for (const ByteView piece : m_pieces) {
        if (staged.size() + piece.size() <= kWriteChunk) {
            staged.insert(staged.end(), piece.begin(), piece.end());
            continue;
        }
        if (!staged.empty() && !writeAll(fd, staged))
            return false;
        staged.clear();
        if (piece.size() >= kWriteChunk) {
            if (!writeAll(fd, piece))
                return false;
        } else {
            staged.insert(staged.end(), piece.begin(), piece.end());
        }
    }
    return staged.empty() || writeAll(fd, staged);
}

std::optional<document> walkProvenOutput(SharedBytes bytes) {
    const ByteView file(*bytes);
    if (file.size() < kPrefixLength)
        return std::nullopt;
    auto walked = inspectRawElements(file.subspan(kPrefixLength), false, true, 0);
    if (!walked || !preflightElements(walked->elements, walked->implicit))
        return std::nullopt;
    document doc;
    doc.prefix.assign(file.begin(), file.begin() + kPrefixLength);
    doc.elements = std::move(walked->elements);
    doc.implicit = walked->implicit;
    // As reading takes it: the value's bytes, whatever VR the element was stored under (value()
    // would give the empty text for a syntax stored under a VR that is not text).
    if (const auto syntax = doc.rawValue(kTransferSyntaxTag))
        doc.syntax = std::string(trimTrailingBlanksAndNuls(asText(*syntax)));
    doc.charset = doc.value(kSpecificCharacterSetTag);
    doc.buffer = std::move(bytes);
    return doc;
}

} // namespace tagwright::dicomcore
