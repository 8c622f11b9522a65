/*
 * Turns an engine answer, as parsed JSON or as text, into the workspace's typed records.
 * decodeModel enters a family of decode overloads chosen by field type: the record visitors supply
 * names and fields, and lists and nested records recurse through the same overloads. A chain of
 * Where links on the stack follows the recursion and is spelled out only for an error. The first
 * error ends the decoding and can leave the target partly filled, so it must not be used after a
 * failure. The packed store of one file's tag texts is built and searched here too.
 */
#include "core/workspace_records.hpp"

#include "core/strings.hpp"
#include "dicomcore/json_answer.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string_view>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tagwright {

TagTexts::TagTexts(std::initializer_list<Entry> entries) : TagTexts(std::vector<Entry>(entries)) {}

// Sorts the entries, drops repeated tags and packs the rest into one buffer. The views need to
// stay valid only during the call, since their bytes are copied. For example, (b, 2) and (a, xy)
// become the bytes "axyb2" with the ends 1, 3, 4, 5.
TagTexts::TagTexts(std::vector<Entry> entries) {
    // The sort must be stable: of equal tags the one given first stays in front, and the loop
    // below keeps that one. find() relies on the resulting order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    std::size_t bytes = 0;
    for (const Entry& e : entries)
        bytes += e.first.size() + e.second.size();
    // The ends are stored in 32 bits, so the total is checked before any of them is narrowed. It
    // still counts repeated tags and is therefore an upper bound.
    if (bytes > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("the tag texts of one file exceed 4 GiB");
    m_bytes.reserve(bytes);
    m_ends.reserve(entries.size() * 2);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Equal tags are adjacent after the sort, so comparing with the previous entry is enough
        // even when that one was itself skipped.
        if (i > 0 && entries[i].first == entries[i - 1].first)
            continue;
        m_bytes += entries[i].first;
        m_ends.push_back(static_cast<std::uint32_t>(m_bytes.size()));
        m_bytes += entries[i].second;
        m_ends.push_back(static_cast<std::uint32_t>(m_bytes.size()));
    }
    // The reservation counted repeated tags as well; the spare room is given back because a scan
    // keeps one such store per file.
    m_bytes.shrink_to_fit();
    m_ends.shrink_to_fit();
}

// Entry i owns the ends 2i and 2i+1 and begins where the entry before it stopped. With "axyb2" and
// the ends 1, 3, 4, 5, index 1 gives begin 3, middle 4 and end 5, so "b" and "2". The index must
// be below size(), and the views last only as long as this buffer is unchanged.
TagTexts::Entry TagTexts::entry(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : m_ends[2 * index - 1];
    const std::size_t middle = m_ends[2 * index], end = m_ends[2 * index + 1];
    const std::string_view bytes(m_bytes);
    return {bytes.substr(begin, middle - begin), bytes.substr(middle, end - middle)};
}

std::optional<std::string_view> TagTexts::find(std::string_view tag) const {
    // Binary search over the half-open range from low to high. It depends on the constructor's
    // order and on each tag being there once; an empty store skips the loop.
    std::size_t low = 0, high = size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const Entry e = entry(mid);
        if (e.first == tag)
            return e.second;
        if (e.first < tag)
            low = mid + 1;
        else
            high = mid;
    }
    return std::nullopt;
}

std::string_view TagTexts::at(std::string_view tag) const {
    if (const auto text = find(tag))
        return *text;
    throw std::out_of_range("no tag text " + std::string(tag));
}

namespace {

using json = nlohmann::json;
using dicomcore::Error;
using dicomcore::Status;

// Where a value sits in the answer, spelled only when an error needs it.
struct Where {
    // Points at the caller's link on the stack, so a Where is valid only during the decode call it
    // is passed to. The root has no parent.
    const Where* parent = nullptr;
    const char* member = nullptr; // a member of a record, or
    std::size_t index = 0;        // an entry of a list when member is null

    // Spells the path from the root down: member a, then entry 2, then member b gives "a[2].b".
    // The root alone gives an empty text.
    std::string text() const {
        std::string out = parent ? parent->text() : std::string();
        if (!parent)
            return out;
        if (member)
            return out + (out.empty() ? "" : ".") + member;
        return out + "[" + std::to_string(index) + "]";
    }
};

Error wrongKind(const Where& where) {
    const std::string path = where.text();
    // An empty path means that the answer as a whole has the wrong kind.
    if (path.empty())
        return Error{"无法读取引擎的答复：答复的类型不符"};
    return Error{"无法读取引擎的答复：成员 " + path + " 的类型不符"};
}

Error outOfRange(const Where& where) {
    return Error{"无法读取引擎的答复：成员 " + where.text() + " 的数值超出范围"};
}

// The member for a field: the one named exactly, else the first (in key order) whose name
// differs only in letter case; none when there is neither.
const json* member(const json& object, const char* name) {
    if (const auto exact = object.find(name); exact != object.end())
        return &*exact;
    // This walk over the members happens only when the exact lookup has failed.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (equalIgnoringCase(it.key(), name))
            return &*it;
    return nullptr;
}

Status decode(const json& v, std::string& out, const Where& where) {
    if (v.is_null())
        return {};
    if (!v.is_string())
        return wrongKind(where);
    out = v.get_ref<const std::string&>(); // the bytes as they are
    return {};
}

Status decode(const json& v, std::optional<std::string>& out, const Where& where) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string())
        return wrongKind(where);
    out = v.get_ref<const std::string&>();
    return {};
}

Status decode(const json& v, bool& out, const Where& where) {
    if (v.is_null())
        return {};
    if (!v.is_boolean())
        return wrongKind(where);
    out = v.get<bool>();
    return {};
}

Status decode(const json& v, std::int64_t& out, const Where& where) {
    if (v.is_null())
        return {};
    // Tested first because is_number_integer() is also true for unsigned values.
    // 9223372036854775808, one above the largest signed value, is refused here instead of wrapping
    // to a negative number.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return outOfRange(where);
        out = static_cast<std::int64_t>(u);
        return {};
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return {};
    }
    if (v.is_number_float()) {
        // A whole number written as a float is the same number; a fraction is not an integer.
        const double d = v.get<double>();
        // The upper test is >= because 2^63 is itself a double but does not fit, while -2^63 does
        // fit. So 3.0 becomes 3, 2.5 is refused, and the cast below stays within its defined
        // range.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -0x1p63 || d >= 0x1p63)
            return outOfRange(where);
        out = static_cast<std::int64_t>(d);
        return {};
    }
    return wrongKind(where);
}

Status decode(const json& v, double& out, const Where& where) {
    if (v.is_null())
        return {};
    if (!v.is_number())
        return wrongKind(where);
    out = v.get<double>();
    return {};
}

Status decode(const json& v, TagTexts& out, const Where& where) {
    out = {};
    if (v.is_null())
        return {};
    if (!v.is_object())
        return wrongKind(where);
    std::vector<TagTexts::Entry> entries;
    entries.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
        // A null text is accepted and keeps its tag with an empty display text.
        if (!it->is_string() && !it->is_null())
            return wrongKind(Where{&where, it.key().c_str()});
        // These views point into the JSON tree, which outlives the list; TagTexts then makes its
        // own copy.
        entries.push_back({it.key(), it->is_string()
                                         ? std::string_view(it->get_ref<const std::string&>())
                                         : std::string_view()});
    }
    out = TagTexts(std::move(entries));
    return {};
}

// The list decoder below calls these for its entries, and the macro further down defines them.
Status decode(const json& v, workspaceFile& out, const Where& where);
Status decode(const json& v, workspaceScan& out, const Where& where);
Status decode(const json& v, workspaceTag& out, const Where& where);
Status decode(const json& v, workspaceChange& out, const Where& where);
Status decode(const json& v, workspacePreview& out, const Where& where);
Status decode(const json& v, workspaceOutputFile& out, const Where& where);
Status decode(const json& v, workspaceFailure& out, const Where& where);
Status decode(const json& v, workspaceResult& out, const Where& where);

template <class T> Status decode(const json& v, std::vector<T>& out, const Where& where) {
    out.clear();
    if (v.is_null())
        return {};
    if (!v.is_array())
        return wrongKind(where);
    // The list was cleared above, so each entry starts from its defaults and a null entry stays
    // that way: ["a", null] gives "a" and an empty text.
    out.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        if (auto s = decode(v[i], out[i], Where{&where, nullptr, i}); !s)
            return s;
    return {};
}

template <class R, class Visit>
Status decodeRecord(const json& v, R& out, const Where& where, Visit visitMembers) {
    if (v.is_null())
        return {};
    if (!v.is_object())
        return wrongKind(where);
    // Starts as success and holds the first error. The visitor cannot be stopped midway, so after
    // an error its remaining calls return at once. A field whose member is missing keeps its
    // value.
    Status status;
    visitMembers(out, [&](const char* name, auto& field) {
        if (!status)
            return;
        if (const json* m = member(v, name))
            status = decode(*m, field, Where{&where, name});
    });
    return status;
}

// Defines one decode overload per record. The visitor is wrapped in a lambda because a function
// template cannot itself be passed as an argument.
#define TW_DECODE_RECORD(Record, visit)                                                            \
    Status decode(const json& v, Record& out, const Where& where) {                                \
        return decodeRecord(v, out, where, [](Record& r, auto&& f) { visit(r, f); });              \
    }

TW_DECODE_RECORD(workspaceFile, visitFileMembers)
TW_DECODE_RECORD(workspaceScan, visitScanMembers)
TW_DECODE_RECORD(workspaceTag, visitTagMembers)
TW_DECODE_RECORD(workspaceChange, visitChangeMembers)
TW_DECODE_RECORD(workspacePreview, visitPreviewMembers)
TW_DECODE_RECORD(workspaceOutputFile, visitOutputFileMembers)
TW_DECODE_RECORD(workspaceFailure, visitFailureMembers)
TW_DECODE_RECORD(workspaceResult, visitResultMembers)

#undef TW_DECODE_RECORD

} // namespace

Status decodeModel(const nlohmann::json& value, workspaceScan& target) {
    return decode(value, target, Where{});
}

Status decodeModel(const nlohmann::json& value, std::vector<workspaceTag>& target) {
    return decode(value, target, Where{});
}

Status decodeModel(const nlohmann::json& value, workspacePreview& target) {
    return decode(value, target, Where{});
}

Status decodeModel(const nlohmann::json& value, workspaceResult& target) {
    return decode(value, target, Where{});
}

namespace {

// The tree of an answer is several times its text (a scan of 2,000 files: 8 MB of text, 47 MB of
// tree), and the records decoded from it are allocated between the tree's nodes. Freed, the tree
// stays resident: glibc gives back only the free top of a heap (which is all its trim threshold
// governs), and the decoding runs on a job's thread, whose arena nothing else trims. So after a
// large answer the whole free pages inside the heaps go back to the system.
constexpr std::size_t kReturnPagesAfter = 256 * 1024; // bytes of answer text

void returnFreePages() {
#if defined(__GLIBC__)
    // Zero asks for no spare bytes to be kept at the top of the heap. With other C libraries this
    // function does nothing.
    malloc_trim(0);
#endif
}

template <class Target> Status decodeAnswer(const dicomcore::JsonAnswer& answer, Target& target) {
    Status status;
    {
        // The inner block ends the tree's life before the pages are returned; while it lived, its
        // pages would still be in use. The status is declared outside so that it survives the
        // block.
        const auto value = dicomcore::readJsonAnswer(answer);
        if (!value)
            return Error{"无法读取引擎的答复：" + value.error().message};
        status = decodeModel(*value, target);
    }
    // Judged by the length of the text, and done after a failed decoding too, since the tree was
    // built either way.
    if (answer.text.size() >= kReturnPagesAfter)
        returnFreePages();
    return status;
}

} // namespace

Status decodeModel(const dicomcore::JsonAnswer& answer, workspaceScan& target) {
    return decodeAnswer(answer, target);
}

Status decodeModel(const dicomcore::JsonAnswer& answer, std::vector<workspaceTag>& target) {
    return decodeAnswer(answer, target);
}

Status decodeModel(const dicomcore::JsonAnswer& answer, workspacePreview& target) {
    return decodeAnswer(answer, target);
}

Status decodeModel(const dicomcore::JsonAnswer& answer, workspaceResult& target) {
    return decodeAnswer(answer, target);
}

} // namespace tagwright
