// The one place where values are edited: a job's rules carried out on one document.
#pragma once

#include "change_row.hpp"
#include "dicomcore/records.hpp"
#include "dicomcore/result.hpp"
#include "document.hpp"
#include "identifiers.hpp"

#include <span>
#include <string>
#include <vector>

namespace tagwright::dicomcore {

// Carries out the enabled rules in order on doc, changing it in place. Answers one row per
// element actually changed, or the first error (doc may then be partly changed and is to be
// dropped; UIDs already generated stay in uids). The file id keys the UIDs generated for a file
// whose element is absent or empty.
Result<std::vector<ChangeRow>> applyRules(document& doc, std::span<const Rule> rules, UIDMap& uids,
                                          const std::string& fileId);

} // namespace tagwright::dicomcore
