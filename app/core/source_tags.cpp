/*
 * Fetches a file's complete tag list in the background and turns it into rows for display.
 * `ensureSourceTags` compares the file's key with the one in `w.sourceTags` and starts a load when
 * they differ; the answer lands in that same state, as a preview or an error. The row functions
 * take and give lists of pointers, so the common-tags filter and the search can be chained without
 * copying a tag value. In demonstration mode nothing is loaded, and the rows are built from the
 * file's own tag map.
 */
#include "core/source_tags.hpp"

#include "core/single_file_common_tags.hpp"
#include "core/strings.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace tagwright {

using dicomcore::TagPreview;
using dicomcore::TagValue;

namespace {

// Characters a value may have before it opens whole.
constexpr std::size_t kLongValue = 64;

// What decides whether a tag list's answer still counts: demonstration mode, the scan, the key
// of the file and the request number.
auto sourceTagsAnswerKey(const Workspace& w) {
    // The request number tells two loads of the same file apart: a reload leaves the other three
    // parts equal, and only the number makes the earlier answer stale.
    return std::make_tuple(w.demo, w.scan ? std::optional(w.scan->ScanID) : std::nullopt,
                           w.sourceTags.key, w.sourceTags.request);
}

// More than `limit` characters (a byte that starts no valid sequence counts as one).
bool longerThan(std::string_view text, std::size_t limit) {
    for (std::size_t count = 0; !text.empty(); ++count) {
        // Exactly `limit` characters end the loop by emptying the text, so 64 pass and a 65th
        // gives true. Decoding stops there, however long the value is.
        if (count == limit)
            return true;
        text.remove_prefix(decodeUtf8Char(text).length);
    }
    return false;
}

bool holdsLineBreak(std::string_view text) {
    return text.find_first_of("\n\r") != std::string_view::npos;
}

} // namespace

// ---- The tag reader ----------------------------------------------------------------------------

void inspectOutputFile(Workspace& w, const std::string& path,
                       std::function<void(std::optional<TagPreview>, Failure)> answer) {
    // The task holds its own copy of the path but a bare engine pointer, so the engine must
    // outlive the task.
    callInBackground(
        w, "输出预览窗口尚未就绪",
        [engine = w.engine.get(), path] { return answerOf(engine->InspectFile(path)); },
        std::move(answer));
}

void bindTagReaders(Workspace& w) {
    // The reader keeps the workspace's address, so the workspace must stay where it is for as long
    // as the reader can be called.
    outputInspector reader = [ws = &w](const std::string& path, auto answer) {
        inspectOutputFile(*ws, path, std::move(answer));
    };
    w.inspectSource = reader;
    w.inspectOutput = reader;
}

// ---- Loading -----------------------------------------------------------------------------------

std::string sourceTagKey(const std::optional<workspaceScan>& scan, const workspaceFile& file) {
    if (!scan)
        return {};
    return scan->ScanID + ":" + file.ID + ":" + file.Path;
}

void loadSourceTags(Workspace& w, const workspaceFile& file) {
    assertUiThread(w);
    if (w.demo || !w.scan || !w.inspectSource)
        return;
    const std::string path = file.Path;
    // The state is replaced before the reader is called, because a reader without a window answers
    // at once: set afterwards, `loading` would stay true for good. Replacing it whole also drops
    // the previous file's list and error, while the request number counts on from the old state.
    w.sourceTags = sourceTagState{
        .key = sourceTagKey(w.scan, file), .request = w.sourceTags.request + 1, .loading = true};
    w.tagsList = {};
    w.inspectSource(
        path, unlessSuperseded(w, sourceTagsAnswerKey,
                               [](Workspace& ws, std::optional<TagPreview> list, Failure error) {
                                   ws.sourceTags.loading = false;
                                   if (error)
                                       ws.sourceTags.err =
                                           "无法读取文件的完整 Tag：" + error->message;
                                   else if (list)
                                       ws.sourceTags.preview = std::move(list);
                                   else
                                       ws.sourceTags.err = "文件没有可读取的 Tag。";
                               }));
}

void ensureSourceTags(Workspace& w, const workspaceFile& file) {
    if (w.demo)
        return;
    // The key is stored when a load starts, not when it succeeds, so a failed load is not repeated
    // on every frame; trying again takes a direct call of `loadSourceTags`.
    if (sourceTagKey(w.scan, file) != w.sourceTags.key)
        loadSourceTags(w, file);
}

// ---- Rows --------------------------------------------------------------------------------------

TagRowList tagRowList(const std::vector<TagValue>& rows) {
    TagRowList list;
    list.rows.reserve(rows.size());
    for (const TagValue& row : rows)
        list.rows.push_back(&row);
    return list;
}

TagRowList sourceTagRows(const Workspace& w, const workspaceFile& file) {
    if (!w.demo)
        return w.sourceTags.preview ? tagRowList(w.sourceTags.preview->Rows) : TagRowList{};
    auto built = std::make_shared<std::vector<TagValue>>();
    for (const auto& [tagText, value] : file.Tags) {
        const std::string tag(tagText);
        TagValue row;
        row.Path = tagIdentity(tag);
        row.Tag = row.Path;
        row.Keyword = tag;
        row.Value = value;
        if (const workspaceTag* common = tagByID(w, tag)) {
            row.Keyword = common->Keyword;
            row.VR = common->VR;
        }
        built->push_back(std::move(row));
    }
    std::stable_sort(built->begin(), built->end(),
                     [](const TagValue& a, const TagValue& b) { return a.Path < b.Path; });
    // The pointers are taken only after sorting, since sorting moves values between the elements
    // they point at. Sharing `built` with the list then keeps those elements alive after this
    // function returns.
    TagRowList list = tagRowList(*built);
    list.built = std::move(built);
    return list;
}

TagRowList visibleSourceTagRows(const Workspace& w, TagRowList rows) {
    if (!w.singleViewer || w.singleViewerAllTags)
        return rows;
    std::unordered_map<std::string, const TagValue*> topLevel;
    for (const TagValue* row : rows.rows) {
        if (row->Depth != 0)
            continue;
        std::string identity = tagIdentity(row->Path);
        // A row counts as top-level only when its path names the same tag as the row itself,
        // besides having depth 0.
        if (identity == tagIdentity(row->Tag))
            topLevel[std::move(identity)] = row; // a later row of the same tag wins
    }
    TagRowList shown{{}, rows.built};
    // Walking the common tags rather than the rows gives the list its fixed order; a common tag
    // that the file lacks is left out.
    for (const char* tag : singleViewerCommonTags)
        if (const auto it = topLevel.find(tag); it != topLevel.end())
            shown.rows.push_back(it->second);
    return shown;
}

TagRowList matchingTagRows(const Workspace& w, TagRowList rows, std::string_view query) {
    if (matches(query, {})) // only a blank query is found in no text at all
        return rows;
    std::unordered_map<std::string, const std::string*> names;
    for (const workspaceTag& tag : w.tags)
        names.emplace(tagIdentity(tag.Tag), &tag.Name); // the first row of a tag, as tagByID
    const std::string queryIdentity = tagIdentity(std::string(query));
    static const std::string kNoName;
    TagRowList found{{}, rows.built};
    // One set of strings serves all rows, which reuses their storage. Each of the six is therefore
    // assigned for each row, the name too, or a row without a common name would be found by the
    // previous row's.
    std::vector<std::string> fields(6);
    for (const TagValue* row : rows.rows) {
        const std::string identity = tagIdentity(row->Tag);
        const auto name = names.find(identity);
        fields[0] = row->Path;
        fields[1] = row->Tag;
        fields[2] = row->Keyword;
        fields[3] = row->VR;
        fields[4] = row->Value;
        fields[5] = name != names.end() ? *name->second : kNoName;
        // The second search compares the normalized forms of query and tag, so a different
        // notation still finds the row, as does a part of the identity.
        if (matches(query, fields) || matches(queryIdentity, {identity}))
            found.rows.push_back(row);
    }
    return found;
}

bool needsFullValueLink(const TagValue& row) {
    // The character count comes last because it has to decode the value. It counts characters, not
    // bytes: 64 characters of three bytes each are 192 bytes and still within the limit.
    return row.Truncated || holdsLineBreak(row.Value) || longerThan(row.Value, kLongValue);
}

} // namespace tagwright
