// An engine answer read as a JSON value, for those who read its members (the workspace and the
// tests); the engine itself only writes answers.
#pragma once

#include "dicomcore/engine.hpp"
#include "dicomcore/result.hpp"

#include <nlohmann/json.hpp>

namespace tagwright::dicomcore {

// Reads an answer into a JSON value with every text byte for byte (the JSON library's own reader
// refuses bytes that are not UTF-8); an error only for a text that is not JSON.
Result<nlohmann::json> readJsonAnswer(const JsonAnswer& answer);

} // namespace tagwright::dicomcore
