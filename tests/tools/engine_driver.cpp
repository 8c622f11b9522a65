// engine-driver: one engine for the whole run, driven by JSON lines on standard input. Each line
// gets exactly one compact JSON line back, flushed before the next line is read; a bad line gets
// {"error": ...} and the driver goes on. Used by benchmarks and black-box tests, never installed.
//
// For the crash campaigns and the attack tests the driver can also hold the engine at a chosen
// call of its file-system seam (see holdAt below); the engine itself never knows.
#include "dicomcore/engine.hpp"
#include "dicomcore/text.hpp"
#include "filesystem.hpp"
#include "inspect.hpp"
#include "rule_json.hpp"
#include "single_file.hpp"
#include "support/netpbm.hpp"

#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <unistd.h>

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

// ---- Holding the engine at a call of its file-system seam ---------------------------------------
//
// {"op": "holdAt", "kind": K, "after": [n1, n2, ...]} wraps every call of the seam. Once the
// n-th successful call of kind K has returned (kind "call" counts every call, failed ones too;
// n = 0 holds before the first call of all), no call of the seam starts any more; when the calls
// already under way have returned, the driver writes one line {"held": n, "done": {kind: count}}
// to standard error, the completed calls by kind, and waits for a line on standard input before
// it lets the calls go on (a campaign kills it instead). Every later n of the list holds again.
// Kinds: "create" (an open that makes a file: unnamed, or O_CREAT), "open", "write", "fsync",
// "close", "link", "rename", "unlink", "chmod", "mkdir". With an empty list the calls are only
// counted; {"op": "seamCalls"} answers the counts so far.
class SeamHold {
public:
    static SeamHold& instance() {
        static SeamHold hold;
        return hold;
    }

    void install(std::string kind, std::vector<long> after) {
        {
            const std::lock_guard lock(m_mu);
            m_kind = std::move(kind);
            m_after = std::move(after);
            m_next = 0;
            m_done.clear();
            m_closed = false;
        }
        auto& ops = fileSystemOps();
        ops = realFileSystemOps();
        ops.openat = [](int folder, const char* name, int flags, mode_t mode) {
            const bool creates = (flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT) != 0;
            return instance().call(creates ? "create" : "open", [&] {
                return realFileSystemOps().openat(folder, name, flags, mode);
            });
        };
        ops.write = [](int fd, const void* buffer, std::size_t size) {
            return instance().call("write",
                                   [&] { return realFileSystemOps().write(fd, buffer, size); });
        };
        ops.fsync = [](int fd) {
            return instance().call("fsync", [&] { return realFileSystemOps().fsync(fd); });
        };
        ops.close = [](int fd) {
            return instance().call("close", [&] { return realFileSystemOps().close(fd); });
        };
        ops.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
            return instance().call("link", [&] {
                return realFileSystemOps().linkat(fromFolder, from, toFolder, to, flags);
            });
        };
        ops.renameat = [](int fromFolder, const char* from, int toFolder, const char* to) {
            return instance().call("rename", [&] {
                return realFileSystemOps().renameat(fromFolder, from, toFolder, to);
            });
        };
        ops.unlinkat = [](int folder, const char* name, int flags) {
            return instance().call(
                "unlink", [&] { return realFileSystemOps().unlinkat(folder, name, flags); });
        };
        ops.fchmod = [](int fd, mode_t mode) {
            return instance().call("chmod", [&] { return realFileSystemOps().fchmod(fd, mode); });
        };
        ops.mkdirat = [](int folder, const char* name, mode_t mode) {
            return instance().call("mkdir",
                                   [&] { return realFileSystemOps().mkdirat(folder, name, mode); });
        };
    }

    json counts() {
        const std::lock_guard lock(m_mu);
        return json(m_done);
    }

private:
    template <class Call> std::invoke_result_t<Call> call(const char* kind, Call real) {
        {
            std::unique_lock lock(m_mu);
            for (;;) {
                m_opened.wait(lock, [&] { return !m_closed; });
                if (m_next >= m_after.size() || m_after[m_next] != 0)
                    break;
                m_closed = true; // the hold before the first call
                lock.unlock();
                hold();
                lock.lock();
            }
            ++m_running;
        }
        const auto result = real();
        const int error = errno;
        bool holdNow = false;
        {
            const std::lock_guard lock(m_mu);
            --m_running;
            ++m_done["call"];
            if (result >= 0)
                ++m_done[kind];
            holdNow = (m_kind == "call" || m_kind == kind) && due(m_done[m_kind]);
            if (holdNow)
                m_closed = true;
        }
        m_drained.notify_all();
        if (holdNow)
            hold();
        errno = error;
        return result;
    }

    // Whether the next hold of the list is due after `count` calls of its kind (a count passed
    // while another hold kept the gate closed is held at the next call).
    bool due(long count) const {
        return !m_closed && m_next < m_after.size() && m_after[m_next] > 0 &&
               m_after[m_next] <= count;
    }

    // Called with the gate closed by this thread: waits for the calls under way, tells, waits for
    // the word to go on, and opens the gate again.
    void hold() {
        json done;
        {
            std::unique_lock lock(m_mu);
            m_drained.wait(lock, [&] { return m_running == 0; });
            done = json(m_done);
        }
        const json told = {{"held", m_after[m_next]}, {"done", std::move(done)}};
        std::cerr << told.dump() << '\n' << std::flush;
        std::string line;
        std::getline(std::cin, line);
        {
            const std::lock_guard lock(m_mu);
            ++m_next;
            m_closed = false;
        }
        m_opened.notify_all();
    }

    std::mutex m_mu;
    std::condition_variable m_opened;  // the gate opened again
    std::condition_variable m_drained; // a call under way returned
    std::string m_kind;
    std::vector<long> m_after;
    std::size_t m_next = 0;
    std::map<std::string, long> m_done;
    bool m_closed = false;
    long m_running = 0;
};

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
        {"holdAt", valueOp([](Engine&, const json& line) {
             SeamHold::instance().install(textMember(line, "kind"),
                                          line.value("after", std::vector<long>{}));
             return json::object();
         })},
        {"seamCalls", valueOp([](Engine&, const json&) { return SeamHold::instance().counts(); })},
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
