// The engine's public records: what the workspace sends and reads back.
#pragma once

#include "rules.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tagwright::dicomcore {

// What a preview and a batch write are asked to do. An absent list differs from an empty one.
struct JobRequest {
    std::string ScanID;
    std::optional<std::vector<std::string>> Sources;
    std::optional<std::vector<Rule>> Rules;
    std::string OutputDir;
    bool PreserveStructure = false;
    std::string ConflictStrategy;
};

// The JSON member names of a request, in field order; the one place that spells them.
template <class R, class F> void visitJobRequestMembers(R& request, F&& visit) {
    visit("scanId", request.ScanID);
    visit("sources", request.Sources);
    visit("rules", request.Rules);
    visit("outputDir", request.OutputDir);
    visit("preserveStructure", request.PreserveStructure);
    visit("conflictStrategy", request.ConflictStrategy);
}

} // namespace tagwright::dicomcore
