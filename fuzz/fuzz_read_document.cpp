// Any bytes give a document or an error, never a crash; an accepted file is reproduced exactly
// by its prefix followed by every element's raw bytes, and re-serialising it never fails.
#include "document.hpp"
#include "document_gate.hpp"
#include "support/serialised.hpp"

#include <cstdlib>

using namespace tagwright::dicomcore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = std::make_shared<const FileBytes>(data, data + size);
    auto doc = parseDocument(bytes);
    if (!doc)
        return 0;
    FileBytes joined = doc->prefix;
    for (const element& e : doc->elements)
        joined.insert(joined.end(), e.raw.begin(), e.raw.end());
    if (joined != *bytes)
        std::abort();
    if (!tagwright::testing::serialised(*doc))
        std::abort();
    return 0;
}
