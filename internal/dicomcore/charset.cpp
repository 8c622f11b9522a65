/*
 * Decodes the bytes of a text value into UTF-8, keeping at most a given number of code points
 * while judging the whole value. A character set name is first mapped to a supported set or to
 * unsupported. ASCII and UTF-8 are validated in place and copied; the other sets go through iconv
 * in chunks, and each decoded chunk is encoded again and compared with its source bytes. The iconv
 * descriptors live per thread, so calls on different threads share no state.
 */
#include "charset.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace tagwright::dicomcore {
namespace {

// Keeps the first n code points of well-formed UTF-8 pieces appended one after another.
class KeptText {
public:
    explicit KeptText(std::size_t limit) : m_limit(limit) {}

    void append(std::string_view utf8) {
        // Once a piece has been cut, later pieces are ignored, so the kept text is one unbroken
        // prefix. With a limit of 3, "ab" then "cde" keeps "abc" and sets m_more. A piece that
        // exactly fills the limit leaves m_more false until another non-empty piece arrives.
        if (m_more)
            return;
        // Cannot wrap below zero: m_count grows by at most room, so it never exceeds m_limit.
        const std::size_t room = m_limit - m_count;
        const std::size_t take = utf8PrefixLength(utf8, room);
        m_text.append(utf8.substr(0, take));
        // take is a length in bytes while the limit is in code points, so only bytes that are not
        // continuation bytes (10xxxxxx) are counted: the two bytes C3 A9 add one.
        std::size_t taken = 0;
        for (std::size_t i = 0; i < take; ++i)
            taken += (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 ? 1u : 0u;
        m_count += taken;
        if (take < utf8.size())
            m_more = true;
    }

    // Moves the text out, so it is callable only on an object that is given up.
    DecodedText finish() && { return {DecodeStatus::decoded, std::move(m_text), m_more}; }

private:
    std::size_t m_limit;
    std::size_t m_count = 0;
    bool m_more = false;
    std::string m_text;
};

// iconv descriptors are costly to open and not safe to share, so each thread keeps its own,
// reset before every use.
class Converters {
public:
    // The array starts zeroed, but iconv_open reports failure as -1; unopened slots need that same
    // value, or the destructor would close handles that were never opened.
    Converters() { m_handles.fill(invalid()); }
    ~Converters() {
        for (iconv_t cd : m_handles) {
            if (cd != invalid())
                iconv_close(cd);
        }
    }
    // A copy would close the same descriptors a second time.
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;

    // Index 2k decodes character set k into UTF-8, 2k+1 encodes UTF-8 back into it.
    iconv_t get(TextCharset charset, bool encode) {
        int k = 0;
        const char* name = nullptr;
        switch (charset) {
        case TextCharset::gb18030:
            k = 0;
            name = "GB18030";
            break;
        case TextCharset::gbk:
            k = 1;
            name = "GBK";
            break;
        case TextCharset::latin1:
            k = 2;
            name = "ISO-8859-1";
            break;
        default:
            return invalid();
        }
        // For example, encoding to latin1 uses slot 2 * 2 + 1 = 5, the last of the six. A failed
        // open leaves the slot invalid, so the next call tries again.
        iconv_t& cd = m_handles[static_cast<std::size_t>(2 * k + (encode ? 1 : 0))];
        if (cd == invalid())
            cd = encode ? iconv_open(name, "UTF-8") : iconv_open("UTF-8", name);
        // Returns the descriptor to its initial state, since an earlier value may have ended in an
        // error partway through.
        if (cd != invalid())
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
    }

private:
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
    std::array<iconv_t, 6> m_handles{};
};

Converters& converters() {
    thread_local Converters instance;
    return instance;
}

// Whether encoding text gives back exactly expected.
bool encodesBackTo(iconv_t encoder, std::string_view text, std::string_view expected) {
    // iconv's interface takes non-const input although it never writes through it.
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    std::size_t compared = 0;
    std::array<char, 16384> buffer{};
    // E2BIG only means the buffer filled up; the loop then carries on from where iconv left in and
    // inLeft.
    while (inLeft > 0) {
        char* out = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t status = iconv(encoder, &in, &inLeft, &out, &outLeft);
        const bool failed = status == static_cast<std::size_t>(-1);
        if (failed && errno != E2BIG)
            return false;
        const auto produced = static_cast<std::size_t>(out - buffer.data());
        // compared never exceeds expected.size(), so the subtraction cannot wrap, and the length
        // test keeps memcmp inside expected.
        if (produced > expected.size() - compared ||
            std::memcmp(buffer.data(), expected.data() + compared, produced) != 0)
            return false;
        compared += produced;
        if (failed && produced == 0)
            return false; // no progress: cannot happen with a buffer this size
    }
    // Output that matches but ends early is a mismatch too.
    return compared == expected.size();
}

DecodedText decodeConverted(ByteView bytes, TextCharset charset, std::size_t keepCodePoints) {
    iconv_t decoder = converters().get(charset, false);
    iconv_t encoder = converters().get(charset, true);
    if (decoder == reinterpret_cast<iconv_t>(-1) || encoder == reinterpret_cast<iconv_t>(-1))
        return {DecodeStatus::undecodable, {}, false};

    KeptText kept(keepCodePoints);
    // Set once a chunk does not encode back to its bytes. Decoding still continues to the end,
    // because invalid bytes further on must turn the result into undecodable.
    bool lossy = false;
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    std::size_t inLeft = bytes.size();
    std::array<char, 65536> buffer{};
    while (inLeft > 0) {
        const char* chunk = in;
        char* out = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t status = iconv(decoder, &in, &inLeft, &out, &outLeft);
        const bool failed = status == static_cast<std::size_t>(-1);
        // EILSEQ (unmapped bytes) and EINVAL (a character cut off at the end) both mean the
        // value cannot be decoded; a decoding failure anywhere outranks a lossy stretch.
        if (failed && errno != E2BIG)
            return {DecodeStatus::undecodable, {}, false};
        const std::string_view produced(buffer.data(),
                                        static_cast<std::size_t>(out - buffer.data()));
        const std::string_view consumed(chunk, static_cast<std::size_t>(in - chunk));
        if (failed && consumed.empty())
            return {DecodeStatus::undecodable, {}, false};
        if (!lossy) {
            // The decoder stops only at character boundaries, so each stretch of text
            // corresponds exactly to the bytes it consumed.
            if (!encodesBackTo(encoder, produced, consumed))
                lossy = true;
            else
                kept.append(produced);
        }
    }
    // Text kept from earlier chunks is dropped here: a lossy value returns no text.
    if (lossy)
        return {DecodeStatus::lossy, {}, false};
    return std::move(kept).finish();
}

} // namespace

// Gives the byte length of the first n code points, or the whole size when there are fewer. For
// "aéb" and n = 2 it steps over one byte, then two, and returns 3. It expects well-formed UTF-8
// and does not validate it.
std::size_t utf8PrefixLength(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < text.size() && count < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
        ++count;
    }
    return i;
}

// Names must match exactly: extra padding or several values joined by a backslash give
// unsupported. An empty name means the default repertoire, treated as ASCII.
TextCharset textCharsetFor(std::string_view specificCharacterSet) {
    const std::string_view s = specificCharacterSet;
    if (s.empty() || s == "ISO_IR 6" || s == "ISO 2022 IR 6")
        return TextCharset::ascii;
    if (s == "ISO_IR 192")
        return TextCharset::utf8;
    if (s == "GB18030")
        return TextCharset::gb18030;
    if (s == "GBK")
        return TextCharset::gbk;
    if (s == "ISO_IR 100")
        return TextCharset::latin1;
    return TextCharset::unsupported;
}

DecodedText decodeText(ByteView bytes, TextCharset charset, std::size_t keepCodePoints) {
    const std::string_view text = asText(bytes);
    switch (charset) {
    case TextCharset::ascii: {
        // Scans every byte, even those beyond keepCodePoints, so a late non-ASCII byte still
        // rejects the value.
        for (char c : text) {
            if (static_cast<unsigned char>(c) >= 0x80)
                return {DecodeStatus::nonAscii, {}, false};
        }
        KeptText kept(keepCodePoints);
        kept.append(text);
        return std::move(kept).finish();
    }
    case TextCharset::utf8: {
        if (!validUtf8(text))
            return {DecodeStatus::invalidUtf8, {}, false};
        KeptText kept(keepCodePoints);
        kept.append(text);
        return std::move(kept).finish();
    }
    case TextCharset::gb18030:
    case TextCharset::gbk:
    case TextCharset::latin1:
        return decodeConverted(bytes, charset, keepCodePoints);
    case TextCharset::unsupported:
        break;
    }
    return {DecodeStatus::unsupported, {}, false};
}

} // namespace tagwright::dicomcore
