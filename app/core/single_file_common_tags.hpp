// The tags the single-file viewer lists in its common-tags mode.
#pragma once

#include <array>

namespace tagwright {

// The 24 common tags, in the order the viewer lists them, as eight upper-case hex digits.
extern const std::array<const char*, 24> singleViewerCommonTags;

} // namespace tagwright
