// The output tags page of the result page as drawn: the written files of the last batch read back
// from disk, each with its first frame and its complete, searchable tag list as it now stands.
// Which files, their loads and the opening of the output folder are the core's
// (core/output_tags.hpp).
#pragma once

#include "core/output_tags.hpp"
#include "source_preview_ui.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

// The page, drawn by the result page in place of its summary; and its content, inside it.
void outputTagsPage(Workspace& w);
void outputTagsContents(Workspace& w);

} // namespace tagwright
