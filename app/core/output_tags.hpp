// The output tags of the result page as data: the written files of the last batch that can be read
// back, the chooser's labels, the loads of a file's tags and first frame under a request number,
// the search over its rows, and the opening of the batch's output folder in the file manager.
#pragma once

#include "core/workspace_state.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

// The written files that can be read back: none without a result, when nothing was written or
// in demonstration mode; else the result's files whose output path is not blank, in order.
std::vector<workspaceOutputFile> outputFiles(const Workspace& w);
bool canInspectOutput(const Workspace& w);

// The chooser's label of the output file at `position` (from 0): "%d · %s" with the position
// plus one and its relative path, or its output file's name when it has none.
std::string outputFileChoice(std::size_t position, const workspaceOutputFile& file);

// The result page's "查看输出文件 Tag": shows the page, with the file chosen before, or else
// loading the first output file.
void showOutputTags(Workspace& w);
// (Re)loads the tags and the first frame of the output file at `path`, under a new request
// number; a path that is no current output file is refused.
void loadOutputTags(Workspace& w, const std::string& path);
// Starts the first frame of the output file at `path` for the load numbered `request`.
void loadOutputImage(Workspace& w, const std::string& path, std::uint64_t request);

// The result page's "打开输出目录": opens the batch's output folder in the file manager, when
// output files exist and no job runs. A failure shows in the strip behind "无法打开输出目录：";
// a success empties the strip.
void openResultDirectory(Workspace& w);

// The rows of the output file that `query` finds, in file order: by the shared text search over
// the row's path, tag, keyword, VR and value, or by the tag written in any form.
std::vector<const dicomcore::TagValue*> matchingOutputRows(const dicomcore::TagPreview& preview,
                                                           std::string_view query);
// The same in two steps, for a list that makes its rows' texts once per file: a row per file row
// in `texts` (path, tag, keyword, VR, value) and in `identities` (the tag without brackets,
// commas and blanks); then the positions of the rows that `query` finds in them.
void describeOutputRows(const dicomcore::TagPreview& preview, SearchTexts& texts,
                        SearchTexts& identities);
std::vector<std::size_t> findOutputRows(const SearchTexts& texts, const SearchTexts& identities,
                                        std::string_view query);

// The chooser's labels, one per output file in order: made again only when the result's files
// changed (each new result also empties the output tags state).
const std::vector<std::string>& outputChoiceLabels(Workspace& w);

} // namespace tagwright
