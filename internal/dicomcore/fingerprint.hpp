// The digest of a request, which ties a batch write to the preview it repeats.
#pragma once

#include "dicomcore/records.hpp"
#include "digest.hpp"

namespace tagwright::dicomcore {

// The raw SHA-256 of the request encoded as compact JSON: every member in field order, the rules
// as objects of their members in field order, absent texts and lists as null. Any difference in
// any field, in any rule (disabled ones included) or in the rule order, and between an absent and
// an empty value, gives another digest. The text matches nothing outside the engine.
Digest fingerprint(const JobRequest& request);

} // namespace tagwright::dicomcore
