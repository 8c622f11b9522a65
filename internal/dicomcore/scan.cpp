#include "scan.hpp"

#include "dicomcore/text.hpp"
#include "document.hpp"
#include "preflight.hpp"
#include "rules.hpp"
#include "single_file.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tagwright::dicomcore {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const Tag kDefaultCommonTags[] = {
    0x00100010u, 0x00100020u, 0x00100030u, 0x00100040u, 0x00080050u, 0x00080080u,
    0x00080090u, 0x00081030u, 0x0008103Eu, 0x0020000Du, 0x0020000Eu, 0x00200010u,
};

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string describeTag(const element& e) {
    if (textVR(e.vr))
        return std::string(trimTrailingBlanksAndNuls(asText(e.value)));
    if (e.vr == "SQ")
        return "[Sequence]";
    return "[" + e.vr + " · " + std::to_string(e.value.size()) + " bytes]";
}

// A name ending in ".dcm" or ".dicom" in any letter case (ASCII letters only).
bool candidateName(const std::string& path) {
    const auto dot = extensionStart(path);
    if (dot == std::string::npos)
        return false;
    std::string extension = path.substr(dot);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".dcm" || extension == ".dicom";
}

class ScanWalk {
public:
    ScanWalk(session& into, std::vector<std::string>& warnings, std::uint64_t& totalBytes,
             bool recursive)
        : m_session(into), m_warnings(warnings), m_totalBytes(totalBytes), m_recursive(recursive) {}

    void walkSource(const std::string& resolved, bool isFolder) {
        if (isFolder) {
            visit(resolved, "", true);
        } else {
            visit(resolved, baseName(resolved), true);
        }
    }

private:
    void visit(const std::string& path, const std::string& relative, bool root) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            m_warnings.push_back("部分目录无法读取");
            return;
        }
        if (S_ISLNK(st.st_mode))
            return;
        if (S_ISDIR(st.st_mode)) {
            if (baseName(path) == kBackupsFolder || (!root && !m_recursive))
                return;
            // A folder reached again (through a bind mount, or a second source around it) is
            // walked once: its files would otherwise be listed under every path that reaches it.
            if (!m_seenFolders.emplace(st.st_dev, st.st_ino).second)
                return;
            enterFolder(path, relative);
            return;
        }
        if (!S_ISREG(st.st_mode))
            return;
        if (!m_seen.insert(path).second)
            return;
        examineFile(path, relative, st);
    }

    void enterFolder(const std::string& path, const std::string& relative) {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) {
            m_warnings.push_back("部分目录无法读取");
            return;
        }
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0)
                    m_warnings.push_back("部分目录无法读取");
                break;
            }
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            visit(joinPath(path, name), relative.empty() ? name : relative + "/" + name, false);
    }

    void examineFile(const std::string& path, const std::string& relative, const struct stat& st) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            m_warnings.push_back("部分文件无法读取");
            return;
        }
        std::uint8_t head[kPrefixLength];
        std::size_t got = 0;
        while (got < sizeof head) {
            const ssize_t n = ::read(fd, head + got, sizeof head - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        const bool marked = got == kPrefixLength && head[128] == 'D' && head[129] == 'I' &&
                            head[130] == 'C' && head[131] == 'M';
        if (!marked && !candidateName(path))
            return;

        const std::string id = randomID();
        const auto size = static_cast<std::int64_t>(st.st_size);
        m_totalBytes += static_cast<std::uint64_t>(size);
        json summary = {
            {"id", id},
            {"path", path},
            {"name", baseName(path)},
            {"fileName", baseName(path)},
            {"relativePath", relative},
            {"size", size},
            {"valid", false},
            {"status", "invalid"},
            {"warnings", json::array()},
            {"tags", json::object()},
            {"tagCount", 0},
            {"hasSequence", false},
        };
        m_pending.push_back(candidate{id, path, relative, std::move(summary)});
    }

public:
    // The candidates found so far are read whole, on the pool, and summarised in walk order.
    void readCandidates(unsigned workers) {
        std::vector<std::uint64_t> needs;
        needs.reserve(m_pending.size());
        for (const candidate& c : m_pending)
            needs.push_back(c.summary["size"].get<std::uint64_t>());
        runOrdered<bool>(
            workers, std::move(needs), [&](std::size_t i) { return summarise(m_pending[i]); },
            [&](std::size_t i, bool valid) {
                candidate& c = m_pending[i];
                if (!valid) {
                    m_session.summaries.push_back(std::move(c.summary));
                    return true;
                }
                m_session.summaries.push_back(c.summary);
                m_session.files.push_back(scanned{c.id, c.path, c.relative, std::move(c.summary)});
                return true;
            });
        m_pending.clear();
    }

private:
    struct candidate {
        std::string id;
        std::string path;
        std::string relative;
        json summary; // the members every candidate has, completed by summarise
    };

    // Reads the file as a document and completes its summary; true when it is valid.
    static bool summarise(candidate& c) {
        json& summary = c.summary;
        const ReadOutcome read = readDocument(c.path);
        if (!read.doc) {
            summary["error"] = read.error ? read.error->message : std::string("无法读取文件");
            return false;
        }
        const document& doc = *read.doc;
        json tags = json::object();
        bool hasSequence = false;
        for (const element& e : doc.elements) {
            tags[tagText(e.tag)] = describeTag(e);
            hasSequence = hasSequence || e.vr == "SQ";
        }
        summary["valid"] = true;
        summary["status"] = "valid";
        summary["tags"] = std::move(tags);
        summary["tagCount"] = doc.elements.size();
        summary["hasSequence"] = hasSequence;
        summary["transferSyntax"] = doc.syntax;
        summary["patientId"] = doc.value(0x00100020u);
        summary["patientName"] = doc.value(0x00100010u);
        summary["studyDescription"] = doc.value(0x00081030u);
        summary["seriesDescription"] = doc.value(0x0008103Eu);
        summary["modality"] = doc.value(0x00080060u);
        summary["studyInstanceUid"] = doc.value(0x0020000Du);
        summary["seriesInstanceUid"] = doc.value(0x0020000Eu);
        return true;
    }

    session& m_session;
    std::vector<std::string>& m_warnings;
    std::uint64_t& m_totalBytes;
    bool m_recursive;
    std::set<std::string> m_seen;
    std::set<std::pair<dev_t, ino_t>> m_seenFolders;
    std::vector<candidate> m_pending;
};

} // namespace

Result<json> scanSources(sessionMap& sessions, const std::vector<std::string>& paths,
                         bool recursive, unsigned workers) {
    const auto start = std::chrono::steady_clock::now();
    session scan;
    std::vector<std::string> warnings;
    std::uint64_t totalBytes = 0;
    ScanWalk walk(scan, warnings, totalBytes, recursive);

    for (const std::string& given : paths) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(fs::path(given), ec);
        if (ec)
            return Error{"输入路径无效"};
        const fs::path resolved = fs::canonical(absolute, ec);
        if (ec)
            return Error{"输入路径不可访问"};
        struct stat st {};
        if (::stat(resolved.c_str(), &st) != 0)
            return Error{"输入路径不可访问"};
        scan.sources.push_back(resolved.string());
        try {
            walk.walkSource(resolved.string(), S_ISDIR(st.st_mode));
            walk.readCandidates(workers);
        } catch (...) {
            return Error{"无法遍历输入文件"};
        }
    }
    if (scan.summaries.empty())
        return Error{"未找到 DICOM 文件"};

    std::set<std::string> studies, series;
    json modalities = json::object();
    for (const scanned& file : scan.files) {
        const auto& s = file.summary;
        if (const auto& study = s["studyInstanceUid"].get_ref<const std::string&>(); !study.empty())
            studies.insert(study);
        if (const auto& one = s["seriesInstanceUid"].get_ref<const std::string&>(); !one.empty())
            series.insert(one);
        if (const auto& modality = s["modality"].get_ref<const std::string&>(); !modality.empty())
            modalities[modality] = modalities.value(modality, 0) + 1;
    }

    const std::string scanId = randomID();
    const auto total = static_cast<std::int64_t>(scan.summaries.size());
    const auto valid = static_cast<std::int64_t>(scan.files.size());
    const auto warningCount = static_cast<std::int64_t>(warnings.size());
    json answer = {
        {"scanId", scanId},
        {"sources", scan.sources},
        {"total", total},
        {"valid", valid},
        {"unreadable", total - valid},
        {"warnings", warnings},
        {"warningCount", warningCount},
        {"studies", studies.size()},
        {"series", series.size()},
        {"modalities", std::move(modalities)},
        {"files", scan.summaries},
        {"stats",
         {{"total", total},
          {"valid", valid},
          {"warnings", warningCount},
          {"errors", total - valid},
          {"totalBytes", totalBytes}}},
        {"messages", json::array({"源文件只读；导出保留原传输语法和像素数据"})},
    };
    sessions.clear();
    sessions.emplace(scanId, std::move(scan));
    answer["elapsedMs"] = millisecondsSince(start);
    return answer;
}

Result<json> commonTags(const sessionMap& sessions, const std::string& scanId,
                        const std::string& query) {
    const auto found = sessions.find(scanId);
    if (found == sessions.end())
        return Error{"请先选择并扫描 DICOM 文件"};
    const session& scan = found->second;

    struct Count {
        std::int64_t present = 0;
        std::optional<std::string> sample;
    };
    std::map<Tag, Count> counts;
    for (Tag tag : kDefaultCommonTags)
        counts[tag];
    for (const scanned& file : scan.files) {
        for (const auto& [key, text] : file.summary["tags"].items()) {
            const auto tag = parseTag(key);
            if (!tag)
                continue;
            Count& count = counts[*tag];
            ++count.present;
            if (!count.sample)
                count.sample = text.get<std::string>();
        }
    }

    const std::string needle = lowerText(trimWhiteSpace(query));
    const auto total = static_cast<std::int64_t>(scan.files.size());
    json rows = json::array();
    for (const auto& [tag, count] : counts) { // std::map: ascending tags, so ascending tag texts
        const TagInfo info = tagInfo(tag);
        const std::string text = tagText(tag);
        const std::string sample = count.sample.value_or("");
        if (!needle.empty() &&
            lowerText(text + " " + info.keyword + " " + sample).find(needle) == std::string::npos)
            continue;
        const bool canEdit = editable(tag, info.vr);
        rows.push_back({
            {"tag", text},
            {"keyword", info.keyword},
            {"name", info.keyword},
            {"vr", info.vr},
            {"vm", tagVM(tag)},
            {"present", count.present},
            {"total", total},
            {"occurrence",
             total == 0 ? 0.0 : static_cast<double>(count.present) / static_cast<double>(total)},
            {"editable", canEdit},
            {"risk", canEdit ? "" : "只读结构标签"},
            {"sample", sample},
            {"sensitive", groupOf(tag) == 0x0010},
        });
    }
    return rows;
}

} // namespace tagwright::dicomcore
