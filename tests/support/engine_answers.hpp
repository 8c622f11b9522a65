// The engine's answers as JSON values, for assertions on their members.
#pragma once

#include "dicomcore/engine.hpp"
#include "dicomcore/json_answer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tagwright::testing {

// The answer's value; a failed operation or an unreadable text fails the test and gives null.
inline nlohmann::json answerValue(const dicomcore::Result<dicomcore::JsonAnswer>& answer) {
    if (!answer) {
        ADD_FAILURE() << answer.error().message;
        return nullptr;
    }
    auto value = dicomcore::readJsonAnswer(*answer);
    if (!value) {
        ADD_FAILURE() << value.error().message;
        return nullptr;
    }
    return std::move(value).value();
}

} // namespace tagwright::testing
