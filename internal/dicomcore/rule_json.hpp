// A rule's JSON form, for the engine's driver, tests and fuzzers that read rules from JSON; the
// workspace hands rules over as records and never needs it.
#pragma once

#include "dicomcore/records.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

namespace tagwright::dicomcore {

// A condition's text as the request digest takes it: compact, members in ascending order of
// their names (as nlohmann::json keeps them), a byte that is not UTF-8 replaced by U+FFFD.
template <class Json> JsonText conditionText(const Json& value) {
    return JsonText{
        nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// Every member is written; an absent optional text or condition is written as null. Works for
// nlohmann::json and nlohmann::ordered_json (the latter keeps the field order).
template <class Json> void to_json(Json& j, const Rule& rule) {
    j = Json::object();
    visitRuleMembers(rule, [&j](const char* name, const auto& field) {
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
            j[name] = field ? Json(*field) : Json(nullptr);
        } else if constexpr (std::is_same_v<Field, std::optional<JsonText>>) {
            j[name] = field ? Json::parse(field->text) : Json(nullptr);
        } else {
            j[name] = field;
        }
    });
}

// Reads the members that are present; a missing member keeps the field's default and null makes
// an optional field absent. A value of the wrong kind throws nlohmann::json::type_error.
template <class Json> void from_json(const Json& j, Rule& rule) {
    [[maybe_unused]] const auto& object = j.template get_ref<const typename Json::object_t&>();
    visitRuleMembers(rule, [&j](const char* name, auto& field) {
        using Field = std::decay_t<decltype(field)>;
        const auto member = j.find(name);
        if (member == j.end())
            return;
        if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
            field = member->is_null()
                        ? std::nullopt
                        : std::optional<std::string>(member->template get<std::string>());
        } else if constexpr (std::is_same_v<Field, std::optional<JsonText>>) {
            field =
                member->is_null() ? std::nullopt : std::optional<JsonText>(conditionText(*member));
        } else if (!member->is_null()) {
            field = member->template get<Field>();
        }
    });
}

} // namespace tagwright::dicomcore
