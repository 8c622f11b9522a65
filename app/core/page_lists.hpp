// What the list pages show, as data: the files and changes that a search finds, and the counts and
// facts of a batch result.
#pragma once

#include "core/strings.hpp"
#include "core/workspace_records.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tagwright {

// The texts a search looks through, a row per file of the scan, in order: its name, patient ID,
// patient name, modality and series description.
void describeFiles(const workspaceScan& scan, SearchTexts& texts);
// The texts a search looks through, a row per change, in order: its tag, keyword, file name and
// the shown texts of its values before and after.
void describeChanges(const workspacePreview& preview, SearchTexts& texts);

// The positions of the scan's files that the search text finds, in scan order.
std::vector<std::size_t> matchingFiles(const workspaceScan& scan, const std::string& query);
// The positions of the changes that the search text finds, in order.
std::vector<std::size_t> matchingChanges(const workspacePreview& preview, const std::string& query);

// "%d 个成功 · %d 个跳过 · %d 个失败".
std::string resultCounts(const workspaceResult& result);
// The five facts of a batch result, label and value, in order.
std::vector<std::pair<std::string, std::string>> resultFacts(const workspaceResult& result);

} // namespace tagwright
