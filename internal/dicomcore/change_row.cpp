#include "change_row.hpp"

#include "json_text.hpp"

#include <nlohmann/json.hpp>
#include <type_traits>

namespace tagwright::dicomcore {

void to_json(nlohmann::json& json, const ChangeRow& row) {
    json = nlohmann::json::object();
    visitChangeRowMembers(row, [&json](const char* name, const auto& field) {
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::optional<std::string>>)
            json[name] = field ? nlohmann::json(*field) : nlohmann::json(nullptr);
        else
            json[name] = field;
    });
}

std::string changeRowsText(const std::vector<ChangeRow>& rows) {
    return compactJsonText(nlohmann::json(rows), StringEscapes::exact);
}

} // namespace tagwright::dicomcore
