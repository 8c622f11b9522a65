#include "core/output_preferences.hpp"

#include "core/strings.hpp"
#include "dicomcore/text.hpp"
#include "file_dialogs.hpp"
#include "user_folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tagwright {

using dicomcore::Error;
using dicomcore::Result;
using dicomcore::Status;

namespace {

constexpr const char* kMember = "outputDirectory";
constexpr const char* kUnreadable = "输出目录设置无法读取，请重新选择";
constexpr const char* kInvalid = "输出目录设置无效，请重新选择";

bool usableFolder(const std::string& folder) {
    return !folder.empty() && folder.front() == '/' && folder.size() <= kOutputDirectoryLimit &&
           folder.find('\0') == std::string::npos;
}

// Reads the file's first JSON value into the record as the standard decoder of records does:
// an object or null; members named "outputDirectory" in any letter case set the folder (a null
// leaves it), the last one winning; other members are ignored whatever they hold. It notes
// whether the first value had ended when the parse stopped, which tells a damaged value from
// content after it.
class PreferencesReader final : public nlohmann::json::json_sax_t {
public:
    std::string folder;
    bool firstValueEnded = false;
    bool wrongType = false;

    bool null() override { return value(Kind::Null); }
    bool boolean(bool) override { return value(Kind::Other); }
    bool number_integer(number_integer_t) override { return value(Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::Other); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
    bool string(string_t& text) override {
        if (m_depth == 1 && m_member)
            folder = text;
        return value(Kind::String);
    }
    bool binary(binary_t&) override { return value(Kind::Other); }
    bool start_object(std::size_t) override {
        if (m_depth == 0) {
            ++m_depth;
            return true;
        }
        if (!value(Kind::Other))
            return false;
        ++m_depth;
        return true;
    }
    bool key(string_t& name) override {
        if (m_depth == 1)
            m_member = equalIgnoringCase(name, kMember);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (m_depth == 0) {
            wrongType = true;
            return false;
        }
        if (!value(Kind::Other))
            return false;
        ++m_depth;
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Kind { Null, String, Other };

    // A value at the top, or as a member of the top object.
    bool value(Kind kind) {
        if (m_depth == 0) {
            if (kind != Kind::Null) {
                wrongType = true;
                return false;
            }
            firstValueEnded = true;
            return true;
        }
        if (m_depth == 1) {
            const bool member = std::exchange(m_member, false);
            if (member && kind == Kind::Other) {
                wrongType = true;
                return false;
            }
        }
        return true;
    }

    bool close() {
        --m_depth;
        if (m_depth == 0)
            firstValueEnded = true;
        return true;
    }

    int m_depth = 0;
    bool m_member = false;
};

// The folder of `path` and every missing folder above it, each made 0700.
bool makeFolders(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const auto slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(folder.substr(0, slash)))
        return false;
    if (::mkdir(folder.c_str(), 0700) == 0)
        return true;
    return errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

preferencesFileSystem realPreferencesFileOps() {
    return preferencesFileSystem{
        [](char* pattern, int suffixLength) {
            return ::mkostemps(pattern, suffixLength, O_CLOEXEC);
        },
        [](int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); },
        [](int fd) { return ::fsync(fd); },
        [](int fd) { return ::close(fd); },
        [](const char* from, const char* to) { return ::rename(from, to); },
    };
}

preferencesFileSystem& preferencesFileOps() {
    static preferencesFileSystem ops = realPreferencesFileOps();
    return ops;
}

Result<std::string> outputPreferencesPath() {
    const platform::FolderAnswer config = platform::userConfigFolder();
    if (!config.error.empty())
        return Error{config.error};
    std::string path = config.folder;
    if (path.back() != '/')
        path += '/';
    return path + "tag-wright/preferences.json";
}

Result<std::string> readOutputPreferences(const std::string& path) {
    constexpr const char* kCannotRead = "无法读取已保存的输出目录，请重新选择";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::string();
        return Error{kCannotRead};
    }
    // The folder may be shared: a file that another user owns or could have written would let
    // them choose where the outputs go. A group-writable file of the user's own is common.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) {
        ::close(fd);
        return Error{kCannotRead};
    }
    std::string text;
    char buffer[8192];
    bool failed = false;
    while (text.size() < kPreferencesReadLimit) {
        const std::size_t want = std::min(sizeof buffer, kPreferencesReadLimit - text.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failed = true;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed)
        return Error{kUnreadable};

    PreferencesReader reader;
    const bool parsed = nlohmann::json::sax_parse(
        text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
    if (!parsed) {
        // A first value that did not end, or of the wrong kind, cannot be read; one that ended
        // and is followed by anything but blanks is a file that no writer of ours made.
        if (reader.wrongType || !reader.firstValueEnded)
            return Error{kUnreadable};
        return Error{kInvalid};
    }
    const std::string& folder = reader.folder;
    if (folder.empty())
        return std::string();
    if (!usableFolder(folder))
        return Error{kInvalid};
    return folder;
}

Result<std::string> encodeOutputPreferences(const std::string& folder) {
    // A folder is stored as its exact bytes or not at all: bytes that are not UTF-8 cannot be
    // written as JSON text, and replacing them would remember another folder.
    if (!dicomcore::validUtf8(folder))
        return Error{"输出目录路径不是有效的 UTF-8 文本"};
    std::string out = "{\n  \"";
    out += kMember;
    out += "\": ";
    dicomcore::appendJsonString(out, folder);
    out += "\n}";
    return out;
}

Status writeOutputPreferences(const std::string& path, const std::string& folder) {
    if (!usableFolder(folder))
        return Error{"请选择完整的输出目录路径"};
    auto text = encodeOutputPreferences(folder);
    if (!text)
        return text.error();

    const auto slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    if (!makeFolders(parent))
        return Error{"无法创建输出目录设置文件"};

    const preferencesFileSystem& ops = preferencesFileOps();
    std::string temporary = (parent == "/" ? "" : parent) + "/.preferences-XXXXXX.tmp";
    int fd = ops.createTemporary(temporary.data(), 4);
    if (fd < 0)
        return Error{"无法保存输出目录设置"};
    // Every way out below closes the temporary file (once) and removes it by its name.
    auto fail = [&](const char* message) -> Status {
        if (fd >= 0)
            ops.close(fd);
        ::unlink(temporary.c_str());
        return Error{message};
    };
    const std::string& bytes = *text;
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ops.write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("无法写入输出目录设置");
        written += static_cast<std::size_t>(n);
    }
    if (ops.fsync(fd) != 0)
        return fail("无法同步输出目录设置");
    const int closing = std::exchange(fd, -1);
    if (ops.close(closing) != 0)
        return fail("无法关闭输出目录设置文件");
    if (ops.rename(temporary.c_str(), path.c_str()) != 0)
        return fail("无法更新输出目录设置");
    return {};
}

Status rememberOutputDirectory(const std::string& folder) {
    auto path = outputPreferencesPath();
    if (!path)
        return path.error();
    return writeOutputPreferences(*path, folder);
}

void restoreOutputDirectory(Workspace& w) {
    assertUiThread(w);
    auto path = outputPreferencesPath();
    auto folder = path ? readOutputPreferences(*path) : Result<std::string>(path.error());
    if (!folder) {
        // The reader's own sentence says more than the user can act on.
        w.err = "未能恢复输出目录设置，请重新选择。";
        return;
    }
    w.output = std::move(*folder);
}

void chooseOutput(Workspace& w) {
    assertUiThread(w);
    if (w.demo)
        return; // demonstration data writes nothing anywhere
    start(w, "选择输出目录", [dialogs = w.host.dialogs]() -> JobOutcome {
        if (!dialogs)
            return {{}, Error{"无法显示选择目录窗口"}};
        platform::OpenDialogOptions options;
        options.title = "选择输出目录";
        options.purpose = "output folder";
        options.buttonLabel = "保存到这里";
        options.message = "请使用源目录之外的独立目录。";
        options.folders = true;
        options.createFolders = true;
        platform::DialogAnswer answer = dialogs->showOpen(std::move(options));
        if (!answer.error.empty())
            return {{}, Error{answer.error}};
        if (answer.paths.empty())
            return {}; // cancelled
        std::string folder = std::move(answer.paths.front());
        const bool remembered = rememberOutputDirectory(folder).ok();
        return {[folder = std::move(folder), remembered](Workspace& ws) {
                    if (folder != ws.output) {
                        ws.output = folder;
                        invalidate(ws);
                    }
                    if (!remembered)
                        ws.err = "本次输出目录已选择，但未能记住设置；下次启动需重新选择。";
                },
                std::nullopt};
    });
}

} // namespace tagwright
