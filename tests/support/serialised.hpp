// A document's output in one buffer, as the engine writes it: tests and fuzzers compare or read
// it again whole.
#pragma once

#include "serialised_output.hpp"

namespace tagwright::testing {

inline dicomcore::Result<dicomcore::FileBytes> serialised(dicomcore::document& doc) {
    TW_TRY_ASSIGN(const auto output, dicomcore::SerialisedOutput::of(doc));
    return output.gather();
}

} // namespace tagwright::testing
