/*
 * Sets and reads the engine's approval directly in its internal state, holding that state's mutex
 * for the whole of each access.
 */
#include "engine_test_seam.hpp"

#include "engine_state.hpp"

#include <mutex>

namespace tagwright::dicomcore::testing {

void plantApproval(Engine& engine) {
    engineState& state = stateOf(engine);
    const std::lock_guard lock(state.mu);
    state.approved.emplace();
}

bool holdsApproval(Engine& engine) {
    engineState& state = stateOf(engine);
    const std::lock_guard lock(state.mu);
    return state.approved.has_value();
}

} // namespace tagwright::dicomcore::testing
