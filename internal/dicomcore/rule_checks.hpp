// The checks that guard every edit (the rule record and Validate are public, in
// dicomcore/records.hpp): which tags may be edited, and every value by its VR and VM.
#pragma once

#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tagwright::dicomcore {

// Whether a tag with its dictionary VR may be edited at all.
bool editable(Tag tag, std::string_view vr);

// Whether count values satisfy a dictionary VM text such as "1", "1-n", "2-2n" or "1-3".
bool validVM(std::string_view vm, std::int64_t count);

// Checks one complete element value (values joined by "\") for the tag under the VR.
Status validateValue(Tag tag, std::string_view vr, std::string_view value);

// A replace rule's search pattern, compiled without logging; ok() tells whether it is valid.
std::unique_ptr<re2::RE2> compileSearch(std::string_view pattern);

} // namespace tagwright::dicomcore
