// Byte builders for codec tests, in the manner of DCMTK's own tests: a test spells out the
// exact bytes it feeds in, so a fault shows as a byte difference rather than a library opinion.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright::testing {

using Bytes = std::vector<std::uint8_t>;

inline void putU16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
inline void putU32(Bytes& b, std::uint32_t v) {
    putU16(b, v & 0xFFFF);
    putU16(b, v >> 16);
}
inline void putTag(Bytes& b, std::uint32_t tag) {
    putU16(b, tag >> 16);
    putU16(b, tag & 0xFFFF);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline bool isLongVR(std::string_view vr) {
    for (std::string_view l :
         {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UR", "UT", "UN", "SV", "UV"}) {
        if (vr == l)
            return true;
    }
    return false;
}

// Explicit VR header with the given length field (0xFFFFFFFF for undefined).
inline Bytes tagAndLength(std::uint32_t tag, std::string_view vr, std::uint32_t length) {
    Bytes b;
    putTag(b, tag);
    b.push_back(static_cast<std::uint8_t>(vr[0]));
    b.push_back(static_cast<std::uint8_t>(vr[1]));
    if (isLongVR(vr)) {
        putU16(b, 0);
        putU32(b, length);
    } else {
        putU16(b, length);
    }
    return b;
}

// Implicit VR header (also the form of items and delimiters).
inline Bytes implicitHeader(std::uint32_t tag, std::uint32_t length) {
    Bytes b;
    putTag(b, tag);
    putU32(b, length);
    return b;
}

inline Bytes item(std::uint32_t length) {
    return implicitHeader(0xFFFEE000u, length);
}
inline Bytes itemEnd() {
    return implicitHeader(0xFFFEE00Du, 0);
}
inline Bytes sequenceEnd() {
    return implicitHeader(0xFFFEE0DDu, 0);
}

inline Bytes padded(Bytes value, std::string_view vr) {
    if (value.size() % 2 != 0)
        value.push_back(vr == "UI" ? 0x00 : 0x20);
    return value;
}

// A whole explicit VR element; odd values get the pad byte of their VR.
inline Bytes explicitElement(std::uint32_t tag, std::string_view vr, const Bytes& value) {
    const Bytes v = padded(value, vr);
    return cat({tagAndLength(tag, vr, static_cast<std::uint32_t>(v.size())), v});
}
inline Bytes explicitElement(std::uint32_t tag, std::string_view vr, std::string_view value) {
    return explicitElement(tag, vr, text(value));
}

inline Bytes implicitElement(std::uint32_t tag, const Bytes& value, std::string_view vr = "LO") {
    const Bytes v = padded(value, vr);
    return cat({implicitHeader(tag, static_cast<std::uint32_t>(v.size())), v});
}
inline Bytes implicitElement(std::uint32_t tag, std::string_view value,
                             std::string_view vr = "LO") {
    return implicitElement(tag, text(value), vr);
}

// Defined-length sequence of defined-length items, explicit VR.
inline Bytes sequence(std::uint32_t tag, std::initializer_list<Bytes> items) {
    Bytes body;
    for (const Bytes& it : items)
        body = cat({body, item(static_cast<std::uint32_t>(it.size())), it});
    return cat({tagAndLength(tag, "SQ", static_cast<std::uint32_t>(body.size())), body});
}

inline constexpr std::string_view kExplicitLE = "1.2.840.10008.1.2.1";
inline constexpr std::string_view kImplicitLE = "1.2.840.10008.1.2";
inline constexpr std::string_view kCTImageStorage = "1.2.840.10008.5.1.4.1.1.2";

// The file meta group, group length first, as a conforming writer makes it.
inline Bytes metaGroup(std::string_view transferSyntax,
                       std::string_view sopInstance = "1.2.826.0.1.3680043.2.1125.1") {
    const Bytes body = cat({
        explicitElement(0x00020001u, "OB", Bytes{0x00, 0x01}),
        explicitElement(0x00020002u, "UI", kCTImageStorage),
        explicitElement(0x00020003u, "UI", sopInstance),
        explicitElement(0x00020010u, "UI", transferSyntax),
        explicitElement(0x00020012u, "UI", "1.2.826.0.1.3680043.2.1125.99"),
    });
    Bytes length;
    putU32(length, static_cast<std::uint32_t>(body.size()));
    return cat({explicitElement(0x00020000u, "UL", length), body});
}

inline Bytes preamble() {
    // Sized once: g++ 12 misreads an insert after the 128 zeros as out of bounds (-Warray-bounds).
    Bytes b(132, 0);
    b[128] = 'D';
    b[129] = 'I';
    b[130] = 'C';
    b[131] = 'M';
    return b;
}

// A complete Part 10 file: preamble, "DICM", meta group, then the dataset bytes as given.
inline Bytes part10(std::string_view transferSyntax, const Bytes& dataset) {
    return cat({preamble(), metaGroup(transferSyntax), dataset});
}

// A small but complete image file in explicit VR little endian: patient, study, series and
// instance elements, and 4 x 4 pixels of 8 bits whose values are seeded by pixelSeed.
struct SampleFile {
    std::string patientName = "Doe^Jane";
    std::string patientId = "PID-1";
    std::string studyUid = "1.2.826.0.1.3680043.2.1125.10";
    std::string seriesUid = "1.2.826.0.1.3680043.2.1125.20";
    std::string instanceUid = "1.2.826.0.1.3680043.2.1125.30";
    std::string modality = "CT";
    std::string charset = "ISO_IR 192";
    std::uint8_t pixelSeed = 1;
    bool pixels = true;
};

inline Bytes sampleFile(const SampleFile& f = {}) {
    auto us = [](std::uint16_t v) {
        Bytes b;
        putU16(b, v);
        return b;
    };
    Bytes dataset = cat({
        f.charset.empty() ? Bytes{} : explicitElement(0x00080005u, "CS", f.charset),
        explicitElement(0x00080016u, "UI", kCTImageStorage),
        explicitElement(0x00080018u, "UI", f.instanceUid),
        f.modality.empty() ? Bytes{} : explicitElement(0x00080060u, "CS", f.modality),
        explicitElement(0x00100010u, "PN", f.patientName),
        explicitElement(0x00100020u, "LO", f.patientId),
        explicitElement(0x0020000Du, "UI", f.studyUid),
        explicitElement(0x0020000Eu, "UI", f.seriesUid),
    });
    if (f.pixels) {
        Bytes pixels(16);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(f.pixelSeed + i * 13);
        dataset = cat(
            {dataset, explicitElement(0x00280002u, "US", us(1)),
             explicitElement(0x00280004u, "CS", "MONOCHROME2"),
             explicitElement(0x00280010u, "US", us(4)), explicitElement(0x00280011u, "US", us(4)),
             explicitElement(0x00280100u, "US", us(8)), explicitElement(0x00280101u, "US", us(8)),
             explicitElement(0x00280102u, "US", us(7)), explicitElement(0x00280103u, "US", us(0)),
             explicitElement(0x7FE00010u, "OB", pixels)});
    }
    return cat({preamble(), metaGroup(kExplicitLE, f.instanceUid), dataset});
}

} // namespace tagwright::testing
