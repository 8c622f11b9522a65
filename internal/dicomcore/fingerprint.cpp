/*
 * Writes a request as one JSON text in memory and hashes that text with SHA-256. The encodeField
 * overloads each write one kind of value, and encodeObject wraps a record's members in braces as a
 * visitor hands them over. The request's visitor and the rule's visitor therefore decide which
 * members count and in what order.
 */
#include "fingerprint.hpp"

#include "json_text.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tagwright::dicomcore {
namespace {

void encodeField(std::string& out, const std::string& text) {
    appendJsonString(out, text, StringEscapes::exact);
}
// An integer or a char pointer would also convert to this overload, so a new member of such a type
// needs an overload of its own or it is hashed as true or false.
void encodeField(std::string& out, bool flag) {
    out += flag ? "true" : "false";
}
void encodeField(std::string& out, const std::optional<std::string>& text) {
    if (text)
        encodeField(out, *text);
    else
        out += "null";
}
// The JSON text goes in as it stands, without quotes, so a difference in its spacing alone changes
// the digest.
void encodeField(std::string& out, const std::optional<JsonText>& value) {
    out += value ? value->text : "null";
}
// Declared ahead of the list template, which may meet rules as elements; the body has to wait for
// encodeObject.
void encodeField(std::string& out, const Rule& rule);
template <class T> void encodeField(std::string& out, const std::optional<std::vector<T>>& list) {
    if (!list) {
        out += "null";
        return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0)
            out.push_back(',');
        encodeField(out, (*list)[i]);
    }
    out.push_back(']');
}

template <class Record, class Visitor>
void encodeObject(std::string& out, const Record& record, Visitor visitMembers) {
    out.push_back('{');
    bool first = true;
    visitMembers(record, [&](const char* name, const auto& field) {
        if (!first)
            out.push_back(',');
        first = false;
        appendJsonString(out, name, StringEscapes::exact);
        out.push_back(':');
        encodeField(out, field);
    });
    out.push_back('}');
}

void encodeField(std::string& out, const Rule& rule) {
    encodeObject(out, rule, [](const Rule& r, auto&& visit) { visitRuleMembers(r, visit); });
}

} // namespace

Digest fingerprint(const JobRequest& request) {
    std::string text;
    encodeObject(text, request,
                 [](const JobRequest& r, auto&& visit) { visitJobRequestMembers(r, visit); });
    Sha256 sha;
    sha.update(text.data(), text.size());
    return sha.finish();
}

} // namespace tagwright::dicomcore
