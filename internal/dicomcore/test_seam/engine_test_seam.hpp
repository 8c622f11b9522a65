// The one way for tests outside the engine to see and set the engine's approval, which nothing
// public exposes: the workspace's tests prove that the workspace drops it where it must and keeps
// it where it may. Linked into tests only (target dicomcore_test_seam).
#pragma once

#include "dicomcore/engine.hpp"

namespace tagwright::dicomcore::testing {

// Gives the engine an approval as a preview would, one that matches no request.
void plantApproval(Engine& engine);

// Whether the engine holds an approval, whoever made it.
bool holdsApproval(Engine& engine);

} // namespace tagwright::dicomcore::testing
