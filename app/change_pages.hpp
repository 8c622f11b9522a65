// Pages 2 and 3: the change preview, file by file with the value before and after, and the
// result of the batch write with its facts, failures and warnings (and the output tags page that
// it opens).
#pragma once

#include "controls.hpp"
#include "core/page_lists.hpp"
#include "core/workspace_state.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tagwright {

// The label and colour of a change's status in the change table.
statusLabel changeStatusLabel(const std::string& status);
// The headline of a batch result and its colour.
statusLabel resultHeadline(const workspaceResult& result);
// Pages 2 and 3.
void previewPage(Workspace& w);
void resultPage(Workspace& w);

} // namespace tagwright
