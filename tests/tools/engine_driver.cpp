// engine-driver: one engine for the whole run, driven by JSON lines on standard input. Each line
// gets exactly one compact JSON line back, flushed before the next line is read; a bad line gets
// {"error": ...} and the driver goes on. Used by benchmarks and black-box tests, never installed.
#include "dicomcore/engine.hpp"
#include "dicomcore/text.hpp"
#include "inspect.hpp"
#include "single_file.hpp"
#include "support/netpbm.hpp"

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using namespace tagwright::dicomcore;
using json = nlohmann::json;

std::string textMember(const json& line, const char* name) {
    const auto it = line.find(name);
    return it == line.end() || it->is_null() ? std::string() : it->get<std::string>();
}

bool flagMember(const json& line, const char* name, bool absent = false) {
    const auto it = line.find(name);
    return it == line.end() || it->is_null() ? absent : it->get<bool>();
}

JobRequest jobRequest(const json& line) {
    JobRequest request;
    request.ScanID = textMember(line, "scanId");
    if (const auto it = line.find("sources"); it != line.end() && !it->is_null())
        request.Sources = it->get<std::vector<std::string>>();
    if (const auto it = line.find("rules"); it != line.end() && !it->is_null())
        request.Rules = it->get<std::vector<Rule>>();
    request.OutputDir = textMember(line, "outputDir");
    request.PreserveStructure = flagMember(line, "preserveStructure");
    request.ConflictStrategy = textMember(line, "conflictStrategy");
    return request;
}

// A reply line: compact JSON text. Bytes of a path that are not UTF-8 become U+FFFD, so that
// every line is UTF-8 for the scripts that read it.
struct Reply {
    std::string text;
};

Reply replyOf(const json& value) {
    return Reply{value.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// The engine's answer is already JSON text: it goes out as it is, not read and written again.
Reply answer(Result<JsonAnswer> result) {
    if (!result)
        return replyOf(json{{"error", result.error().message}});
    std::string& text = result.value().text;
    if (validUtf8(text))
        return Reply{std::move(text)};
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t at = 0; at < text.size();)
        appendUtf8(valid, decodeUtf8(text, at).value_or(U'\uFFFD'));
    return Reply{std::move(valid)};
}

// The snapshot last opened for each path as given, for validateSingleFileValue.
std::map<std::string, SingleFileEditSnapshot>& openedSnapshots() {
    static std::map<std::string, SingleFileEditSnapshot> snapshots;
    return snapshots;
}

json openSingleFile(Engine& engine, const json& line) {
    const std::string path = textMember(line, "path");
    auto snapshot = engine.OpenSingleFileEdit(path);
    if (!snapshot) {
        openedSnapshots().erase(path);
        return json{{"error", snapshot.error().message}};
    }
    json reply = *snapshot;
    openedSnapshots().insert_or_assign(path, std::move(*snapshot));
    return reply;
}

json validateSingleFileValue(Engine& engine, const json& line) {
    const auto found = openedSnapshots().find(textMember(line, "path"));
    const auto status =
        engine.ValidateSingleFileValue(found == openedSnapshots().end() ? nullptr : &found->second,
                                       textMember(line, "tag"), textMember(line, "value"));
    return status ? json::object() : json{{"error", status.error().message}};
}

json saveSingleFile(Engine& engine, const json& line) {
    const SingleFileSaveAnswer answer = engine.SaveSingleFile(line.get<SingleFileSaveRequest>());
    json reply = json::object();
    if (answer.result)
        reply["result"] = *answer.result;
    if (answer.error)
        reply["error"] = answer.error->message;
    return reply;
}

using Op = std::function<Reply(Engine&, const json&)>;

// An operation whose reply the driver builds as a JSON value.
template <class F> Op valueOp(F f) {
    return [f](Engine& engine, const json& line) { return replyOf(f(engine, line)); };
}

const std::map<std::string, Op>& operations() {
    static const std::map<std::string, Op> ops = {
        {"scan",
         [](Engine& engine, const json& line) {
             return answer(engine.Scan(line.at("sources").get<std::vector<std::string>>(),
                                       flagMember(line, "recursive", true)));
         }},
        {"commonTags",
         [](Engine& engine, const json& line) {
             return answer(
                 engine.CommonTags(textMember(line, "scanId"), textMember(line, "query")));
         }},
        {"invalidate", valueOp([](Engine& engine, const json&) {
             engine.InvalidatePreview();
             return json::object();
         })},
        {"preview",
         [](Engine& engine, const json& line) { return answer(engine.Preview(jobRequest(line))); }},
        {"execute",
         [](Engine& engine, const json& line) { return answer(engine.Execute(jobRequest(line))); }},
        {"inspect", valueOp([](Engine& engine, const json& line) {
             const auto preview = engine.InspectFile(textMember(line, "path"));
             return preview ? json(*preview) : json{{"error", preview.error().message}};
         })},
        {"previewImage", valueOp([](Engine& engine, const json& line) {
             const auto image = engine.PreviewImageFile(textMember(line, "path"));
             if (!image)
                 return json{{"error", image.error().message}};
             if (!tagwright::testing::writeNetpbm(*image, textMember(line, "out")))
                 return json{{"error", "cannot write the image"}};
             return json{{"width", image->Width},
                         {"height", image->Height},
                         {"kind", image->Kind == PreviewImageKind::Gray ? "gray" : "rgba"}};
         })},
        {"openSingleFile", valueOp(openSingleFile)},
        {"validateSingleFileValue", valueOp(validateSingleFileValue)},
        {"saveSingleFile", valueOp(saveSingleFile)},
    };
    return ops;
}

} // namespace

int main() {
    std::ios::sync_with_stdio(false);
    auto engine = New();
    std::string line;
    while (std::getline(std::cin, line)) {
        Reply reply;
        try {
            const json request = json::parse(line);
            const auto op = operations().find(request.at("op").get<std::string>());
            reply = op == operations().end() ? replyOf(json{{"error", "unknown op"}})
                                             : op->second(*engine, request);
        } catch (const std::exception& e) {
            reply = replyOf(json{{"error", std::string("bad line: ") + e.what()}});
        }
        std::cout << reply.text << '\n' << std::flush;
    }
    return 0;
}
