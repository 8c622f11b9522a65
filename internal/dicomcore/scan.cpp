#include "scan.hpp"

#include "dicomcore/answer_names.hpp"
#include "dicomcore/text.hpp"
#include "document.hpp"
#include "document_reading.hpp"
#include "identifiers.hpp"
#include "json_array_text.hpp"
#include "json_text.hpp"
#include "preflight.hpp"
#include "rule_checks.hpp"
#include "single_file.hpp"
#include "value_text.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tagwright::dicomcore {
namespace {

namespace fs = std::filesystem;

const Tag kDefaultCommonTags[] = {
    0x00100010u, 0x00100020u, 0x00100030u, 0x00100040u, 0x00080050u, 0x00080080u,
    0x00080090u, 0x00081030u, 0x0008103Eu, 0x0020000Du, 0x0020000Eu, 0x00200010u,
};

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// What the summary shows for an element: a text value whole, as the answers show values; a
// sequence or any other value by its kind and size.
std::string shownText(const element& e, std::string_view charset) {
    if (textVR(e.vr))
        return answerValueText(e.value, e.vr, charset);
    if (e.vr == "SQ")
        return "[Sequence]";
    return "[" + e.vr + " · " + std::to_string(e.value.size()) + " bytes]";
}

// "%08X" without the cost of a formatted print: the answers write one per element of every file.
std::string_view tagKey(Tag tag, std::array<char, 8>& buffer) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[buffer.size() - 1 - i] = kDigits[(tag >> (4 * i)) & 0xFu];
    return {buffer.data(), buffer.size()};
}

void writeSummary(JsonWriter& out, const scanned& file) {
    const std::string name = baseName(file.path);
    auto member = [&](const char* key, Tag tag) {
        if (file.valid) {
            out.key(key);
            out.string(file.value(tag));
        }
    };
    out.beginObject();
    if (!file.valid) {
        out.key(answer::file::error);
        out.string(file.error);
    }
    out.key(answer::file::fileName);
    out.string(name);
    out.key("hasSequence");
    out.boolean(file.hasSequence);
    out.key(answer::file::id);
    out.string(file.id);
    member(answer::file::modality, 0x00080060u);
    out.key("name");
    out.string(name);
    out.key(answer::file::path);
    out.string(file.path);
    member(answer::file::patientId, 0x00100020u);
    member(answer::file::patientName, 0x00100010u);
    out.key(answer::file::relativePath);
    out.string(file.relative);
    member(answer::file::seriesDescription, 0x0008103Eu);
    member("seriesInstanceUid", 0x0020000Eu);
    out.key(answer::file::size);
    out.number(file.size);
    out.key(answer::file::status);
    out.string(file.valid ? "valid" : "invalid");
    member("studyDescription", 0x00081030u);
    member("studyInstanceUid", 0x0020000Du);
    out.key("tagCount");
    out.number(static_cast<std::uint64_t>(file.tags.size()));
    out.key(answer::file::tags);
    out.beginObject();
    std::array<char, 8> key{};
    for (const summaryTag& entry : file.tags) { // ascending tags: ascending keys
        out.key(tagKey(entry.tag, key));
        out.string(file.shown(entry));
    }
    out.endObject();
    if (file.valid) {
        out.key("transferSyntax");
        out.string(file.transferSyntax);
    }
    out.key(answer::file::valid);
    out.boolean(file.valid);
    out.key("warnings");
    out.beginArray();
    out.endArray();
    out.endObject();
}

void writeTexts(JsonWriter& out, const std::vector<std::string>& texts) {
    out.beginArray();
    for (const std::string& text : texts)
        out.string(text);
    out.endArray();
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

// Whether the file open at fd is a scan candidate: it carries the DICM mark after its preamble,
// or its name says DICOM.
bool isCandidate(int fd, const std::string& path) {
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
    const bool marked = got == kPrefixLength && head[128] == 'D' && head[129] == 'I' &&
                        head[130] == 'C' && head[131] == 'M';
    return marked || candidateName(path);
}

// The walk lists folders and files on the calling thread, in order; the files are then examined
// (opened, their first bytes read) on the pool, and the candidates among them read whole there
// too, every outcome taken in walk order.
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
    // One step of the walk, in walk order: a regular file to examine, or a warning met there.
    struct listed {
        std::string path;
        std::string relative;
        std::int64_t size = 0;
        const char* warning = nullptr; // set: a warning, not a file
    };

    void warn(const char* text) { m_listed.push_back(listed{.warning = text}); }

    void visit(const std::string& path, const std::string& relative, bool root) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            warn("部分目录无法读取");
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
        m_listed.push_back(listed{path, relative, static_cast<std::int64_t>(st.st_size)});
    }

    void enterFolder(const std::string& path, const std::string& relative) {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) {
            warn("部分目录无法读取");
            return;
        }
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0)
                    warn("部分目录无法读取");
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

    // What examining one listed step found: a warning, a candidate, or neither.
    struct examined {
        const char* warning = nullptr;
        bool candidate = false;
    };

    static examined examine(const listed& step) {
        if (step.warning != nullptr)
            return {step.warning, false};
        const int fd = ::open(step.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return {"部分文件无法读取", false};
        const bool candidate = isCandidate(fd, step.path);
        ::close(fd);
        return {nullptr, candidate};
    }

public:
    // The steps listed so far are examined on the pool (they hold no more than a file's first
    // bytes), and the candidates among them read whole, on the pool too, and added in walk order.
    void readCandidates(unsigned workers) {
        runOrdered<examined>(
            workers, std::vector<std::uint64_t>(m_listed.size(), 0),
            [&](std::size_t i) { return examine(m_listed[i]); },
            [&](std::size_t i, examined& found) {
                if (found.warning != nullptr)
                    m_warnings.push_back(found.warning);
                if (found.candidate) {
                    listed& step = m_listed[i];
                    m_totalBytes += static_cast<std::uint64_t>(step.size);
                    m_pending.push_back(
                        candidate{std::move(step.path), std::move(step.relative), step.size});
                }
                return true;
            });
        m_listed.clear();

        std::vector<std::uint64_t> needs;
        needs.reserve(m_pending.size());
        for (const candidate& c : m_pending)
            needs.push_back(static_cast<std::uint64_t>(c.size));
        runOrdered<scanned>(
            workers, std::move(needs),
            [&](std::size_t i, TaskBytes& bytes) {
                const candidate& c = m_pending[i];
                return scanCandidate(c.path, c.relative, c.size, bytes);
            },
            [&](std::size_t, scanned& file) {
                m_session.add(std::move(file));
                return true;
            });
        m_pending.clear();
    }

private:
    struct candidate {
        std::string path;
        std::string relative;
        std::int64_t size;
    };

    session& m_session;
    std::vector<std::string>& m_warnings;
    std::uint64_t& m_totalBytes;
    bool m_recursive;
    std::set<std::string> m_seen;
    std::set<std::pair<dev_t, ino_t>> m_seenFolders;
    std::vector<listed> m_listed;
    std::vector<candidate> m_pending;
};

} // namespace

std::string_view scanned::value(Tag tag) const {
    const auto found = std::lower_bound(tags.begin(), tags.end(), tag,
                                        [](const summaryTag& e, Tag t) { return e.tag < t; });
    if (found == tags.end() || found->tag != tag || !found->text)
        return {};
    return shown(*found);
}

void summarise(const document& doc, scanned& into) {
    std::vector<const element*> ordered;
    ordered.reserve(doc.elements.size());
    for (const element& e : doc.elements)
        ordered.push_back(&e);
    // Reading refused repeated top-level tags, so the order is total.
    std::sort(ordered.begin(), ordered.end(),
              [](const element* a, const element* b) { return a->tag < b->tag; });

    into.valid = true;
    into.transferSyntax = doc.syntax;
    into.hasSequence = false;
    into.tags.clear();
    into.tags.reserve(ordered.size());
    into.texts.clear();
    for (const element* e : ordered) {
        const std::string shown = shownText(*e, doc.charset);
        // At most 100000 elements of a file of at most 512 MiB: decoding at most doubles the
        // bytes and a summary of raw bytes is under 200 bytes, so offsets stay far below 4 GiB.
        into.tags.push_back(summaryTag{.tag = e->tag,
                                       .offset = static_cast<std::uint32_t>(into.texts.size()),
                                       .length = static_cast<std::uint32_t>(shown.size()),
                                       .text = textVR(e->vr)});
        into.texts += shown;
        into.hasSequence = into.hasSequence || e->vr == "SQ";
    }
    into.texts.shrink_to_fit(); // one buffer per file, held for the life of the scan
}

scanned scanCandidate(std::string path, std::string relative, std::int64_t size, TaskBytes& bytes) {
    scanned file;
    file.id = randomID();
    file.path = std::move(path);
    file.relative = std::move(relative);
    file.size = size;
    const ReadOutcome read = readDocument(file.path, [&bytes](std::uint64_t held) {
        bytes.hold(held);
        return true;
    });
    if (!read.doc) {
        file.error = read.error ? read.error->message : std::string("无法读取文件");
        return file;
    }
    summarise(*read.doc, file);
    return file;
}

void session::add(scanned candidate) {
    validInWalkOrder.push_back(candidate.valid);
    (candidate.valid ? files : unreadable).push_back(std::move(candidate));
}

Result<std::string> scanSources(sessionMap& sessions, const std::vector<std::string>& paths,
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
    if (scan.candidates() == 0)
        return Error{"未找到 DICOM 文件"};

    std::set<std::string_view> studies, series;
    std::map<std::string_view, std::uint64_t> modalities; // ascending names, as the answer has them
    for (const scanned& file : scan.files) {
        if (const auto study = file.value(0x0020000Du); !study.empty())
            studies.insert(study);
        if (const auto one = file.value(0x0020000Eu); !one.empty())
            series.insert(one);
        if (const auto modality = file.value(0x00080060u); !modality.empty())
            ++modalities[modality];
    }

    const std::string scanId = randomID();
    const auto total = static_cast<std::int64_t>(scan.candidates());
    const auto valid = static_cast<std::int64_t>(scan.files.size());
    const auto warningCount = static_cast<std::int64_t>(warnings.size());
    const std::int64_t elapsed = millisecondsSince(start);
    std::vector<const scanned*> inWalkOrder;
    inWalkOrder.reserve(scan.candidates());
    std::size_t nextValid = 0, nextUnreadable = 0;
    for (const bool isValid : scan.validInWalkOrder)
        inWalkOrder.push_back(isValid ? &scan.files[nextValid++]
                                      : &scan.unreadable[nextUnreadable++]);
    // Every tag of every file: the bulk of the answer, written on the pool.
    auto summary = [&](std::size_t i, JsonWriter& out) { writeSummary(out, *inWalkOrder[i]); };
    std::string answer = writeJsonTextWithArray(
        workers, answer::scan::files, inWalkOrder.size(),
        [&](JsonWriter& out) {
            out.beginObject();
            out.key("elapsedMs");
            out.number(elapsed);
            out.key(answer::scan::files);
            out.beginArray();
            out.endArray();
            out.key("messages");
            writeTexts(out, {"源文件只读；导出保留原传输语法和像素数据"});
            out.key("modalities");
            out.beginObject();
            for (const auto& [modality, count] : modalities) {
                out.key(modality);
                out.number(count);
            }
            out.endObject();
            out.key(answer::scan::scanId);
            out.string(scanId);
            out.key(answer::scan::series);
            out.number(static_cast<std::uint64_t>(series.size()));
            out.key(answer::scan::sources);
            writeTexts(out, scan.sources);
            out.key("stats");
            out.beginObject();
            out.key("errors");
            out.number(total - valid);
            out.key("total");
            out.number(total);
            out.key("totalBytes");
            out.number(totalBytes);
            out.key("valid");
            out.number(valid);
            out.key("warnings");
            out.number(warningCount);
            out.endObject();
            out.key(answer::scan::studies);
            out.number(static_cast<std::uint64_t>(studies.size()));
            out.key(answer::scan::total);
            out.number(total);
            out.key(answer::scan::unreadable);
            out.number(total - valid);
            out.key(answer::scan::valid);
            out.number(valid);
            out.key(answer::scan::warningCount);
            out.number(warningCount);
            out.key(answer::scan::warnings);
            writeTexts(out, warnings);
            out.endObject();
        },
        summary);
    sessions.clear();
    sessions.emplace(scanId, std::move(scan));
    return answer;
}

Result<std::string> commonTags(const sessionMap& sessions, const std::string& scanId,
                               const std::string& query) {
    const auto found = sessions.find(scanId);
    if (found == sessions.end())
        return Error{"请先选择并扫描 DICOM 文件"};
    const session& scan = found->second;

    struct Count {
        std::int64_t present = 0;
        std::optional<std::string_view> sample; // into the scan's records
    };
    std::map<Tag, Count> counts;
    for (Tag tag : kDefaultCommonTags)
        counts[tag];
    for (const scanned& file : scan.files) {
        for (const summaryTag& entry : file.tags) {
            Count& count = counts[entry.tag];
            ++count.present;
            if (!count.sample)
                count.sample = file.shown(entry);
        }
    }

    const std::string needle = lowerText(trimUnicodeSpace(query));
    const auto total = static_cast<std::int64_t>(scan.files.size());
    return writeJsonText([&](JsonWriter& out) {
        out.beginArray();
        for (const auto& [tag, count] : counts) { // std::map: ascending tags, so ascending texts
            const TagInfo info = tagInfo(tag);
            const std::string text = tagText(tag);
            const std::string_view sample = count.sample.value_or(std::string_view());
            if (!needle.empty() &&
                lowerText(text + " " + info.keyword + " " + std::string(sample)).find(needle) ==
                    std::string::npos)
                continue;
            const bool canEdit = editable(tag, info.vr);
            out.beginObject();
            out.key(answer::tag::editable);
            out.boolean(canEdit);
            out.key(answer::tag::keyword);
            out.string(info.keyword);
            out.key(answer::tag::name);
            out.string(info.keyword);
            out.key("occurrence");
            out.number(
                total == 0 ? 0.0 : static_cast<double>(count.present) / static_cast<double>(total));
            out.key("present");
            out.number(count.present);
            out.key("risk");
            out.string(canEdit ? "" : "只读结构标签");
            out.key(answer::tag::sample);
            out.string(sample);
            out.key("sensitive");
            out.boolean(groupOf(tag) == 0x0010);
            out.key(answer::tag::tag);
            out.string(text);
            out.key("total");
            out.number(total);
            out.key("vm");
            out.string(tagVM(tag));
            out.key(answer::tag::vr);
            out.string(info.vr);
            out.endObject();
        }
        out.endArray();
    });
}

} // namespace tagwright::dicomcore
