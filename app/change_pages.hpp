// Pages 2 and 3: the change preview, file by file with the value before and after, and the
// result of the batch write with its facts, failures and warnings (and the output tags page that
// it opens).
#pragma once

#include "controls.hpp"
#include "workspace_state.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tagwright {

// The label and colour of a change's status in the change table.
statusLabel changeStatusLabel(const std::string& status);
// The positions of the changes that the search text finds, in order.
std::vector<std::size_t> matchingChanges(const workspacePreview& preview, const std::string& query);

// The headline of a batch result and its colour.
statusLabel resultHeadline(const workspaceResult& result);
// "%d 个成功 · %d 个跳过 · %d 个失败".
std::string resultCounts(const workspaceResult& result);
// The five facts of a batch result, label and value, in order.
std::vector<std::pair<std::string, std::string>> resultFacts(const workspaceResult& result);

// Pages 2 and 3.
void previewPage(Workspace& w);
void resultPage(Workspace& w);

} // namespace tagwright
