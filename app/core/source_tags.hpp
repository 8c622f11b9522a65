// The complete tag list of a file as data: the one background tag reader for source and output
// files alike, the load of the selected source file's list under a key and a request number,
// and the rows a list shows (the common tags of the single-file viewer, the search over rows).
#pragma once

#include "core/workspace_state.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

// ---- The tag reader ----------------------------------------------------------------------------

// Reads the tag list of the file at `path` on a background task of its own and answers on the UI
// thread with the engine's list or its error, unchanged. Without a window it answers at once, on
// the caller's thread, with "输出预览窗口尚未就绪".
void inspectOutputFile(Workspace& w, const std::string& path,
                       std::function<void(std::optional<dicomcore::TagPreview>, Failure)> answer);

// Binds `inspectSource` and `inspectOutput` to `inspectOutputFile`.
void bindTagReaders(Workspace& w);

// ---- Loading the source file's list ------------------------------------------------------------

// The current scan's ScanID, the file's ID and its Path, joined by ":"; empty without a scan.
std::string sourceTagKey(const std::optional<workspaceScan>& scan, const workspaceFile& file);

// Starts a (re)load of the file's list under a new request number.
void loadSourceTags(Workspace& w, const workspaceFile& file);
// Called on every frame before the list is drawn: loads when the file's key changed.
void ensureSourceTags(Workspace& w, const workspaceFile& file);

// ---- Rows --------------------------------------------------------------------------------------

// Rows of a tag list, in order, as views: each points at a row of a list that outlives this one
// (the loaded list, or the rows that were built for it and that it shares in `built`).
struct TagRowList {
    std::vector<const dicomcore::TagValue*> rows;
    std::shared_ptr<const std::vector<dicomcore::TagValue>> built;
};

// Views of `rows`, which must outlive the answer.
TagRowList tagRowList(const std::vector<dicomcore::TagValue>& rows);
TagRowList tagRowList(std::vector<dicomcore::TagValue>&&) = delete;

// The rows of the file's list before any filter: the demonstration file's tag map, sorted by path,
// or the loaded list.
TagRowList sourceTagRows(const Workspace& w, const workspaceFile& file);
// In the viewer's common-tags mode, the top-level rows of the common tags in their list order;
// elsewhere the rows unchanged.
TagRowList visibleSourceTagRows(const Workspace& w, TagRowList rows);
// The rows that `query` finds, in their order: by the shared text search over the row's texts and
// the common-tag name of its tag, or by the tag written in any form.
TagRowList matchingTagRows(const Workspace& w, TagRowList rows, std::string_view query);

// Whether a row's value opens whole in the full-value dialog: it was cut, it is longer than 64
// characters, or it holds a line break.
bool needsFullValueLink(const dicomcore::TagValue& row);

} // namespace tagwright
