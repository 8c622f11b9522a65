// The gate every reading passes: the walk and structural checks of our own, and the platform
// parser, which must accept the whole file before anything of it is edited.
#pragma once

#include "bytes.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"

#include <cstddef>
#include <string_view>

namespace tagwright::dicomcore {

// Whether a reading runs the platform parser (the gate) over the bytes, or they are proven, by
// their digest and length, to be bytes it accepted before: then every check of our own runs again
// and the parser does not.
enum class Gate { run, proven };

// Walks, checks and gates a whole Part 10 file; the document keeps the buffer alive. A caller
// that knows how many top-level elements the file holds (from an earlier reading of it, or of
// what it was made from) says so, and their list is allocated once.
Result<document> parseDocument(SharedBytes bytes, Gate gate = Gate::run,
                               std::size_t expectedElements = 0);

// Whether every value of a Specific Character Set is a defined term the gate recognises.
bool recognisedCharset(std::string_view value);

} // namespace tagwright::dicomcore
