// Small builders for first-frame tests: a native image as explicit VR bytes with every
// attribute overridable, and a real file rebuilt with some elements replaced.
#pragma once

#include "dicomcore/records.hpp"
#include "document.hpp"
#include "support/dicom_bytes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tagwright::testing {

inline Bytes u16(std::uint32_t v) {
    Bytes b;
    putU16(b, v);
    return b;
}

inline Bytes samples16(const std::vector<int>& values) {
    Bytes b;
    for (int v : values)
        putU16(b, static_cast<std::uint32_t>(v) & 0xFFFF);
    return b;
}

inline Bytes samples8(const std::vector<int>& values) {
    Bytes b;
    for (int v : values)
        b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// Encapsulated Pixel Data: the offset table and the fragments as items, then the delimiter.
inline Bytes encapsulated(const Bytes& offsetTable, const std::vector<Bytes>& fragments) {
    Bytes b = cat({tagAndLength(0x7FE00010u, "OB", 0xFFFFFFFFu),
                   item(static_cast<std::uint32_t>(offsetTable.size())), offsetTable});
    for (const Bytes& f : fragments)
        b = cat({b, item(static_cast<std::uint32_t>(f.size())), f});
    return cat({b, sequenceEnd()});
}

// A native image: elements by tag, written in ascending order.
class ImageBuilder {
public:
    ImageBuilder& us(std::uint32_t tag, std::uint32_t v) {
        return raw(tag, explicitElement(tag, "US", u16(v)));
    }
    ImageBuilder& text(std::uint32_t tag, std::string_view vr, std::string_view value) {
        return raw(tag, explicitElement(tag, vr, value));
    }
    ImageBuilder& pixels(const Bytes& value) {
        return raw(0x7FE00010u, explicitElement(0x7FE00010u, "OW", value));
    }
    ImageBuilder& raw(std::uint32_t tag, Bytes element) {
        m_elements[tag] = std::move(element);
        return *this;
    }
    ImageBuilder& remove(std::uint32_t tag) {
        m_elements.erase(tag);
        return *this;
    }
    Bytes file(std::string_view syntax = kExplicitLE) const {
        Bytes dataset;
        for (const auto& [tag, bytes] : m_elements)
            dataset.insert(dataset.end(), bytes.begin(), bytes.end());
        return part10(syntax, dataset);
    }

private:
    std::map<std::uint32_t, Bytes> m_elements;
};

// A one-sample image of the given size and bits, stored values as given.
inline ImageBuilder monochrome(std::uint32_t rows, std::uint32_t columns, std::uint32_t bits,
                               const std::vector<int>& values, bool isSigned = false) {
    ImageBuilder b;
    b.us(0x00280002u, 1)
        .text(0x00280004u, "CS", "MONOCHROME2")
        .us(0x00280010u, rows)
        .us(0x00280011u, columns)
        .us(0x00280100u, bits)
        .us(0x00280101u, bits)
        .us(0x00280102u, bits - 1)
        .us(0x00280103u, isSigned ? 1 : 0)
        .pixels(bits == 8 ? samples8(values) : samples16(values));
    return b;
}

// The prefix and every element of a read document, with some elements replaced (by their
// whole encoded bytes), added, or removed (nullopt); the meta group length follows.
inline Bytes rebuilt(const dicomcore::document& doc,
                     const std::map<std::uint32_t, std::optional<Bytes>>& changes) {
    std::map<std::uint32_t, Bytes> elements;
    for (const dicomcore::element& e : doc.elements)
        elements[e.tag] = Bytes(e.raw.begin(), e.raw.end());
    for (const auto& [tag, bytes] : changes) {
        if (bytes)
            elements[tag] = *bytes;
        else
            elements.erase(tag);
    }
    std::uint32_t metaLength = 0;
    for (const auto& [tag, bytes] : elements) {
        if ((tag >> 16) == 0x0002 && tag != 0x00020000u)
            metaLength += static_cast<std::uint32_t>(bytes.size());
    }
    Bytes length;
    putU32(length, metaLength);
    elements[0x00020000u] = explicitElement(0x00020000u, "UL", length);
    Bytes out = doc.prefix;
    for (const auto& [tag, bytes] : elements)
        out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// The largest difference of one channel between two images; -1 when their shapes differ.
inline int maxDifference(const dicomcore::PreviewImage& a, const dicomcore::PreviewImage& b) {
    if (a.Kind != b.Kind || a.Width != b.Width || a.Height != b.Height ||
        a.Pixels.size() != b.Pixels.size())
        return -1;
    int most = 0;
    for (std::size_t i = 0; i < a.Pixels.size(); ++i)
        most = std::max(most, std::abs(int{a.Pixels[i]} - int{b.Pixels[i]}));
    return most;
}

inline std::shared_ptr<const Bytes> shared(Bytes b) {
    return std::make_shared<const Bytes>(std::move(b));
}

} // namespace tagwright::testing
