#include "engine.hpp"

#include "filesystem.hpp"
#include "image.hpp"
#include "inspect.hpp"
#include "preflight.hpp"
#include "single_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <new>
#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tagwright::dicomcore {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const Tag kDefaultCommonTags[] = {
    0x00100010u, 0x00100020u, 0x00100030u, 0x00100040u, 0x00080050u, 0x00080080u,
    0x00080090u, 0x00081030u, 0x0008103Eu, 0x0020000Du, 0x0020000Eu, 0x00200010u,
};

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// ---- UTF-8 ---------------------------------------------------------------------------------

// One code point at `at`, or nothing for an invalid sequence (which then counts one byte).
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t width = 0;
    char32_t code = 0, smallest = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0)
        width = 2, code = lead & 0x1Fu, smallest = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        width = 3, code = lead & 0x0Fu, smallest = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        width = 4, code = lead & 0x07u, smallest = 0x10000;
    if (width == 0 || text.size() - at < width) {
        ++at;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < width; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            ++at;
            return std::nullopt;
        }
        code = (code << 6) | (next & 0x3Fu);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++at;
        return std::nullopt;
    }
    at += width;
    return code;
}

void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

} // namespace

std::string lowerText(std::string_view text) {
    static const locale_t utf8 =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const auto code = decodeUtf8(text, at);
        if (!code) {
            out.push_back(text[start]);
            continue;
        }
        char32_t lower = *code;
        if (utf8 != static_cast<locale_t>(nullptr))
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(*code), utf8));
        else if (*code < 0x80)
            lower = static_cast<char32_t>(std::tolower(static_cast<int>(*code)));
        appendUtf8(out, lower);
    }
    return out;
}

std::string trimWhiteSpace(std::string_view text) {
    const char* blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

namespace {

// ---- JSON texts of our own -------------------------------------------------------------------

void appendHex4(std::string& out, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", value);
    out += buffer;
}

// Standard JSON escapes for quotes, backslashes and control characters; for the report also "<",
// ">", "&", U+2028 and U+2029, with bytes that are not UTF-8 replaced by U+FFFD so that the
// report is always valid UTF-8. Without `report` every other byte stands as it is, which keeps
// the text a faithful (injective) encoding of arbitrary bytes.
void appendJsonString(std::string& out, std::string_view text, bool report) {
    out.push_back('"');
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            if (!report) {
                out.push_back(static_cast<char>(c));
                ++at;
                continue;
            }
            const auto code = decodeUtf8(text, at);
            if (!code)
                appendUtf8(out, 0xFFFD);
            else if (*code == 0x2028 || *code == 0x2029)
                appendHex4(out, static_cast<unsigned>(*code));
            else
                appendUtf8(out, *code);
            continue;
        }
        ++at;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || (report && (c == '<' || c == '>' || c == '&')))
                appendHex4(out, c);
            else
                out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

void appendReportValue(std::string& out, const json& value) {
    switch (value.type()) {
    case json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) { // std::map: sorted by name
            if (!first)
                out.push_back(',');
            first = false;
            appendJsonString(out, key, true);
            out.push_back(':');
            appendReportValue(out, member);
        }
        out.push_back('}');
        break;
    }
    case json::value_t::array: {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            appendReportValue(out, value[i]);
        }
        out.push_back(']');
        break;
    }
    case json::value_t::string:
        appendJsonString(out, value.get_ref<const std::string&>(), true);
        break;
    default:
        out += value.dump();
    }
}

// ---- Digests ---------------------------------------------------------------------------------

class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) {
        if (m_ctx == nullptr || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1)
            throw std::bad_alloc();
    }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size) { EVP_DigestUpdate(m_ctx, data, size); }
    Digest finish() {
        Digest out{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx, out.data(), &length);
        return out;
    }

private:
    EVP_MD_CTX* m_ctx;
};

std::string hexDigest(const Digest& digest) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

// ---- Fingerprint encoding --------------------------------------------------------------------

void encodeField(std::string& out, const std::string& text) {
    appendJsonString(out, text, false);
}
void encodeField(std::string& out, bool flag) {
    out += flag ? "true" : "false";
}
void encodeField(std::string& out, const std::optional<std::string>& text) {
    if (text)
        encodeField(out, *text);
    else
        out += "null";
}
void encodeField(std::string& out, const std::optional<json>& value) {
    out += value ? value->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
}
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
        appendJsonString(out, name, false);
        out.push_back(':');
        encodeField(out, field);
    });
    out.push_back('}');
}

void encodeField(std::string& out, const Rule& rule) {
    encodeObject(out, rule, [](const Rule& r, auto&& visit) { visitRuleMembers(r, visit); });
}

// ---- Scan ------------------------------------------------------------------------------------

std::string describeTag(const element& e) {
    if (textVR(e.vr))
        return std::string(trimTrailingBlanksAndNuls(asText(e.value)));
    if (e.vr == "SQ")
        return "[Sequence]";
    return "[" + e.vr + " · " + std::to_string(e.value.size()) + " bytes]";
}

bool candidateName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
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
        const ReadOutcome read = readDocument(path);
        if (!read.doc) {
            summary["error"] = read.error ? read.error->message : std::string("无法读取文件");
            m_session.summaries.push_back(std::move(summary));
            return;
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
        m_session.summaries.push_back(summary);
        m_session.files.push_back(scanned{id, path, relative, std::move(summary)});
    }

    session& m_session;
    std::vector<std::string>& m_warnings;
    std::uint64_t& m_totalBytes;
    bool m_recursive;
    std::set<std::string> m_seen;
};

// ---- Preview and batch write helpers ------------------------------------------------------

// The folder of a source: the source itself when it is a folder, else its parent.
Result<fs::path> sourceFolder(const std::string& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        return Error{"源目录状态已改变，请重新扫描"};
    const fs::path path(source);
    return S_ISDIR(st.st_mode) ? path : path.parent_path();
}

Result<std::vector<fs::path>> sourceFolders(const session& scan) {
    std::vector<fs::path> folders;
    for (const std::string& source : scan.sources) {
        TW_TRY_ASSIGN(fs::path folder, sourceFolder(source));
        folders.push_back(std::move(folder));
    }
    return folders;
}

bool withinAny(const fs::path& path, const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const fs::path& folder) { return within(path, folder); });
}

std::string renamed(const std::string& relative, int n) {
    const auto slash = relative.find_last_of("/\\");
    const auto dot = relative.find_last_of('.');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? relative.substr(0, dot) : relative;
    const std::string extension = hasExtension ? relative.substr(dot) : std::string();
    return stem + "_" + std::to_string(n) + extension;
}

// The rows a write must reproduce, keyed by tag: the last row of a tag decides.
Status verifyChanges(const document& written, const std::vector<ChangeRow>& rows) {
    std::map<std::string, const ChangeRow*> lastByTag;
    for (const ChangeRow& row : rows)
        lastByTag[row.at("tag").get<std::string>()] = &row;
    for (const auto& [tag, row] : lastByTag) {
        const auto parsed = parseTag(tag);
        const Tag number = parsed ? *parsed : 0;
        const json& after = row->at("after");
        const element* found = written.find(number);
        if (after.is_null()) {
            if (found != nullptr)
                return Error{"标签删除回读验证失败"};
            continue;
        }
        const std::string expected(trimTrailingBlanksAndNuls(after.get_ref<const std::string&>()));
        if (found == nullptr || written.value(number) != expected)
            return Error{"修改值回读验证失败"};
    }
    return {};
}

Result<bool> writeOne(const std::vector<Rule>& rules, UIDMap& uids, const fs::path& root,
                      const plan& p) {
    const std::string& sourcePath = p.source.path;
    ReadOutcome read = readDocument(sourcePath);
    if (!read.doc)
        return *read.error;
    if (hashBytes(*read.bytes) != p.sourceHash)
        return Error{"源文件已改变，未导出此文件"};
    document& doc = *read.doc;
    TW_TRY_ASSIGN(const auto rows,
                  applyRules(doc, rules, uids, p.source.id, baseName(sourcePath), sourcePath));
    if (json(rows) != json(p.changes))
        return Error{"执行修改与预览不一致"};
    TW_TRY_ASSIGN(const FileBytes bytes, doc.bytes());
    read = ReadOutcome{}; // the source's buffer is not needed past this point

    const fs::path output(p.output);
    if (!createFolders(output.parent_path()))
        return Error{"无法创建输出目录"};
    const auto checked = canonicalOutput(p.output);
    if (!checked || checked->string() != p.output || !within(*checked, root))
        return Error{"输出目录安全检查失败"};

    CreatedFile created;
    int error = 0;
    if (!createExclusive(output.parent_path(), ".tagwright-", ".partial", created, error))
        return Error{"无法创建输出文件"};
    TemporaryFile temporary(std::move(created));
    if (!writeAll(temporary.fd(), bytes)) {
        temporary.close();
        return Error{"输出写入失败"};
    }
    if (fileSystemOps().fsync(temporary.fd()) != 0) {
        temporary.close();
        return Error{"输出同步失败"};
    }
    if (!temporary.close())
        return Error{"输出关闭失败"};

    const ReadOutcome back = readDocument(temporary.path());
    if (!back.doc)
        return *back.error;
    if (pixelHash(*back.doc) != p.pixelHash)
        return Error{"像素完整性校验失败，未保留输出"};
    TW_TRY(verifyChanges(*back.doc, p.changes));
    // The checks above look at the pixels and the edited elements only; the file read back must
    // also be exactly what was written, so that damage anywhere else cannot be committed.
    if (*back.bytes != bytes)
        return Error{"输出写入失败"};
    const auto after = fileHash(sourcePath);
    if (!after || *after != p.sourceHash)
        return Error{"源文件完整性校验失败"};
    if (fileSystemOps().link(temporary.path().c_str(), output.c_str()) != 0)
        return Error{"无法安全提交输出文件，可能已存在同名文件"};
    return !p.pixelHash.empty();
}

void writeReport(json& answer, const fs::path& root) {
    CreatedFile created;
    int error = 0;
    if (!createExclusive(root, "tagwright-report-", ".json", created, error)) {
        answer["warnings"] = json::array({"文件已导出，但无法保存验证报告"});
        return;
    }
    answer["reportPath"] = created.path.string();
    const std::string text = reportText(answer);
    const bool written = writeAll(created.fd, asBytes(text));
    const bool closed = fileSystemOps().close(created.fd) == 0;
    if (!written || !closed) {
        answer["reportPath"] = "";
        answer["warnings"] = json::array({"文件已导出，但验证报告写入不完整"});
    }
}

} // namespace

// ---- Public helpers ---------------------------------------------------------------------------

std::string hashBytes(ByteView bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return hexDigest(sha.finish());
}

Result<std::string> fileHash(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Error{"无法检查源文件"};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error{"无法检查源文件"};
    }
    auto digest = descriptorHash(fd);
    ::close(fd);
    return digest;
}

Result<std::string> descriptorHash(int fd) {
    Sha256 sha;
    std::vector<std::uint8_t> chunk(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error{"无法检查源文件"};
        if (n == 0)
            break;
        sha.update(chunk.data(), static_cast<std::size_t>(n));
    }
    return hexDigest(sha.finish());
}

std::string pixelHash(const document& doc) {
    Sha256 sha;
    bool any = false;
    for (const element& e : doc.elements) {
        if (e.tag == 0x7FE00010u || e.tag == 0x7FE00008u || e.tag == 0x7FE00009u) {
            sha.update(e.raw.data(), e.raw.size());
            any = true;
        }
    }
    return any ? hexDigest(sha.finish()) : std::string();
}

Digest fingerprint(const JobRequest& request) {
    std::string text;
    encodeObject(text, request,
                 [](const JobRequest& r, auto&& visit) { visitJobRequestMembers(r, visit); });
    Sha256 sha;
    sha.update(text.data(), text.size());
    return sha.finish();
}

Result<fs::path> canonicalOutput(const std::string& text) {
    if (trimWhiteSpace(text).empty())
        return Error{"请选择输出目录"};
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(text), ec);
    if (ec)
        return Error{"输出路径无效"};
    path = path.lexically_normal();
    if (path.has_relative_path() && path.filename().empty())
        path = path.parent_path();

    std::vector<fs::path> missing;
    for (;;) {
        int error = 0;
        if (existsNoFollow(path, error))
            break;
        if (error != 0)
            return Error{"输出路径不可访问"};
        const fs::path parent = path.parent_path();
        if (parent == path)
            return Error{"输出路径无效"};
        missing.push_back(path.filename());
        path = parent;
    }
    fs::path resolved = fs::canonical(path, ec);
    if (ec)
        return Error{"输出路径不可访问"};
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        resolved /= *it;
    return resolved;
}

bool within(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty())
        return false;
    const auto first = *relative.begin();
    return first != "..";
}

Result<fs::path> outputRoot(const session& scan, const std::string& requested) {
    TW_TRY_ASSIGN(const fs::path root, canonicalOutput(requested));
    // One source at a time: an output folder inside an earlier source is named as such even
    // when a later source has gone since the scan.
    for (const std::string& source : scan.sources) {
        TW_TRY_ASSIGN(const fs::path folder, sourceFolder(source));
        if (within(root, folder))
            return Error{"输出目录必须位于源文件夹之外，避免覆盖或混入源文件"};
    }
    return root;
}

std::string reportText(const json& answer) {
    std::string out;
    appendReportValue(out, answer);
    out.push_back('\n');
    return out;
}

std::unique_ptr<Engine> New() {
    return std::make_unique<Engine>();
}

// ---- Engine methods ---------------------------------------------------------------------------

Result<json> Engine::Scan(const std::vector<std::string>& paths, bool recursive) {
    const std::lock_guard lock(mu);
    approved.reset();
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

Result<json> Engine::CommonTags(const std::string& scanId, const std::string& query) {
    const std::lock_guard lock(mu);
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

void Engine::InvalidatePreview() {
    const std::lock_guard lock(mu);
    approved.reset();
}

Result<json> Engine::Preview(JobRequest request) {
    const std::lock_guard lock(mu);
    approved.reset();
    const auto found = sessions.find(request.ScanID);
    if (found == sessions.end())
        return Error{"扫描已失效，请重新扫描"};
    const session& scan = found->second;
    if (scan.summaries.size() != scan.files.size())
        return Error{"存在无法解析或不支持的文件，请移除后重新扫描"};
    if (scan.files.empty())
        return Error{"没有可以处理的 DICOM 文件"};
    const std::vector<Rule> rules = request.Rules.value_or(std::vector<Rule>{});
    bool anyEnabled = false;
    for (const Rule& rule : rules) {
        if (!rule.Enabled)
            continue;
        TW_TRY(Validate(rule));
        anyEnabled = true;
    }
    if (!anyEnabled)
        return Error{"请至少添加并启用一条修改规则"};
    TW_TRY_ASSIGN(const fs::path root, outputRoot(scan, request.OutputDir));
    const std::string& strategy = request.ConflictStrategy;
    if (!strategy.empty() && strategy != "error" && strategy != "skip" && strategy != "auto_rename")
        return Error{"输出冲突策略无效"};
    TW_TRY_ASSIGN(const auto folders, sourceFolders(scan));

    approval next;
    next.fingerprint = fingerprint(request);
    std::set<std::string> claimed;
    json changes = json::array();
    std::int64_t skipped = 0, changed = 0;

    for (const scanned& file : scan.files) {
        ReadOutcome read = readDocument(file.path);
        if (!read.doc)
            return *read.error;
        document& doc = *read.doc;
        const std::string pixels = pixelHash(doc);
        const std::string relative =
            request.PreserveStructure ? file.relative : baseName(file.path);
        fs::path candidate = (root / relative).lexically_normal();
        if (!within(candidate, root))
            return Error{"输出文件路径越界"};
        // Outputs never land inside a source folder, even below an output folder that holds one.
        if (withinAny(candidate, folders))
            return Error{"输出目录必须位于源文件夹之外，避免覆盖或混入源文件"};

        bool skip = false;
        for (int n = 1;; ++n) {
            int error = 0;
            const bool taken =
                existsNoFollow(candidate, error) || claimed.count(candidate.string());
            if (error != 0)
                return Error{"输出路径不可访问"};
            if (!taken)
                break;
            if (strategy == "skip") {
                skip = true;
                break;
            }
            if (strategy != "auto_rename")
                return Error{"输出文件已存在，请选择空目录或其他冲突策略"};
            candidate = (root / renamed(relative, n)).lexically_normal();
        }
        if (skip) {
            ++skipped;
            continue;
        }
        claimed.insert(candidate.string());

        TW_TRY_ASSIGN(auto rows,
                      applyRules(doc, rules, next.uids, file.id, baseName(file.path), file.path));
        TW_TRY_ASSIGN(FileBytes serialised, doc.bytes());
        const auto reparsed =
            parseDocument(std::make_shared<const FileBytes>(std::move(serialised)));
        if (!reparsed)
            return reparsed.error();
        if (pixelHash(*reparsed) != pixels)
            return Error{"预览像素校验失败"};

        if (!rows.empty())
            ++changed;
        for (const ChangeRow& row : rows)
            changes.push_back(row);
        next.plans.push_back(
            plan{file, candidate.string(), hashBytes(*read.bytes), pixels, std::move(rows)});
    }

    const auto total = static_cast<std::int64_t>(scan.files.size());
    json answer = {
        {"previewId", randomID()},
        {"scanId", request.ScanID},
        {"changedFiles", changed},
        {"skippedFiles", skipped},
        {"failedFiles", 0},
        {"changeCount", changes.size()},
        {"changes", std::move(changes)},
        {"warnings", json::array()},
        {"stats", {{"total", total}, {"changed", changed}, {"skipped", skipped}, {"failed", 0}}},
    };
    approved = std::move(next);
    return answer;
}

Result<json> Engine::Execute(JobRequest request) {
    const std::lock_guard lock(mu);
    std::optional<approval> taken = std::move(approved);
    approved.reset();
    if (!taken || taken->fingerprint != fingerprint(request))
        return Error{"请先预览，并保持规则及输出设置与预览一致"};
    const auto found = sessions.find(request.ScanID);
    if (found == sessions.end())
        return Error{"扫描已失效"};
    const session& scan = found->second;
    TW_TRY_ASSIGN(const fs::path root, outputRoot(scan, request.OutputDir));
    TW_TRY_ASSIGN(const auto folders, sourceFolders(scan));

    for (const plan& p : taken->plans) {
        const auto current = fileHash(p.source.path);
        if (!current || *current != p.sourceHash)
            return Error{"源文件在预览后已改变，请重新扫描预览"};
        const auto checked = canonicalOutput(p.output);
        if (!checked || checked->string() != p.output || !within(*checked, root))
            return Error{"输出路径在预览后已改变"};
        if (withinAny(*checked, folders))
            return Error{"输出目录必须位于源文件夹之外，避免覆盖或混入源文件"};
        int error = 0;
        if (existsNoFollow(p.output, error) || error != 0)
            return Error{"输出文件在预览后已存在，请重新预览"};
    }

    const auto start = std::chrono::steady_clock::now();
    const std::vector<Rule> rules = request.Rules.value_or(std::vector<Rule>{});
    json files = json::array(), failures = json::array();
    std::int64_t succeeded = 0, verifiedPixels = 0;
    for (const plan& p : taken->plans) {
        Result<bool> written = false;
        try {
            written = writeOne(rules, taken->uids, root, p);
        } catch (const std::bad_alloc&) {
            // One file too large for the memory left fails alone: the files already committed
            // must still be reported, and the report written.
            written = Error{"内存不足，未导出此文件"};
        }
        if (!written) {
            failures.push_back(
                {{"fileName", baseName(p.source.path)}, {"reason", written.error().message}});
            continue;
        }
        ++succeeded;
        verifiedPixels += *written ? 1 : 0;
        files.push_back({
            {"fileId", p.source.id},
            {"relativePath", p.source.relative},
            {"outputPath", p.output},
            {"sourceUnchanged", true},
            {"pixelDataVerified", *written},
            {"changeCount", p.changes.size()},
        });
    }

    const auto processed = static_cast<std::int64_t>(taken->plans.size());
    const auto failed = processed - succeeded;
    json answer = {
        {"jobId", randomID()},
        {"outputDir", root.string()},
        {"processed", processed},
        {"succeeded", succeeded},
        {"skipped", static_cast<std::int64_t>(scan.files.size()) - processed},
        {"failed", failed},
        {"cancelled", false},
        {"pixelDataVerified", verifiedPixels},
        {"sourceIntegrityVerified", failed == 0},
        {"failures", std::move(failures)},
        {"files", std::move(files)},
        {"reportPath", ""},
        {"warnings", json::array()},
    };
    answer["elapsedMs"] = millisecondsSince(start);
    if (succeeded > 0)
        writeReport(answer, root);
    return answer;
}

} // namespace tagwright::dicomcore

namespace tagwright::dicomcore {

Result<TagPreview> Engine::InspectFile(const std::string& path) {
    return inspectFile(path);
}

Result<PreviewImage> Engine::PreviewImageFile(const std::string& path) {
    // The renderers' arithmetic is bounded, but their buffers (up to 64 MiB) can still fail to
    // allocate; that must not escape as an exception.
    try {
        return previewImageFile(path);
    } catch (const std::bad_alloc&) {
        return Error{"内存不足，无法生成图像预览；文件保持不变"};
    }
}

} // namespace tagwright::dicomcore
