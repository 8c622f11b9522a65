// The window's resident size, by hand only (never in the tests): starts the real program in an X
// session of its own, waits until its first frames are drawn and it is idle, reads VmRSS and
// VmHWM, then drops the folder of 2,000 CT-like files on the window as a file manager would
// (the XDND protocol), waits until the import has finished and reads them again.
//
//   make bench-window                      (runs it under xvfb-run)
//   build/bench/bench_window [--files N] [--folder PATH] [--picture PNG] [--program PATH]
//                            [cache folder]
//
// The corpus is the engine bench's (the cache folder, $TMPDIR or /tmp then tagwright-bench);
// --folder drops another folder instead. --picture saves the window after the import, for a look.
#include "ct_corpus.hpp"
#include "image_file.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Measures a separate process from outside, through /proc and the X server. Program spawns it with
// its own home and runtime folders; Session finds its window by process id and plays the source
// side of a drag and drop. main ties them together in a fixed order: find the window, wait until
// CPU use stops, read the memory, drop the folder, wait again, read the memory a second time. The
// helpers share no state but the process id, which may belong to a descendant of the spawned
// program rather than the program itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFiles = 2000;

// The cache is used when no folder is given; main then derives the corpus folder from it and the
// file count, for example ct-2000.
struct Options {
    int files = kFiles;
    fs::path cache;
    fs::path folder; // dropped instead of the corpus when set
    fs::path picture;
    std::string program = TAGWRIGHT_EXECUTABLE;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset, since it would otherwise give a path
    // relative to the working directory.
    o.cache = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "tagwright-bench";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches none of the branches below, and as
        // it starts with a dash it ends in the usage error. A file count of 0 is refused the same
        // way.
        const bool value = i + 1 < argc;
        if (a == "--files" && value && std::atoi(argv[i + 1]) > 0)
            o.files = std::atoi(argv[++i]);
        else if (a == "--folder" && value)
            o.folder = argv[++i];
        else if (a == "--picture" && value)
            o.picture = argv[++i];
        else if (a == "--program" && value)
            o.program = argv[++i];
        else if (!a.empty() && a[0] != '-')
            o.cache = a;
        else
            return std::nullopt;
    }
    return o;
}

// ---- The program and its memory
// ------------------------------------------------------------------

struct Memory {
    // Both sizes are in kB as the kernel reports them: the first is the current resident size, the
    // second its peak so far. A field that could not be read is -1.
    long rssKB = 0;
    long hwmKB = 0;
    long anonymousKB = 0; // of the resident size: what the process allocated, not mapped files
};

// Takes the first match of the name and lets atol skip the blanks after it, so "VmRSS:   153600
// kB" gives 153600. Answers -1 when the name is not in the text, which includes the empty text of
// a file that could not be opened.
long statusField(const std::string& text, const char* name) {
    const auto at = text.find(name);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + std::strlen(name));
}

Memory memoryOf(pid_t pid) {
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string status = read("/proc/" + std::to_string(pid) + "/status");
    const std::string rollup = read("/proc/" + std::to_string(pid) + "/smaps_rollup");
    // The leading newline ties the name to the start of a line, so a longer field name that ends
    // in the same word cannot match.
    return {statusField(status, "VmRSS:"), statusField(status, "VmHWM:"),
            statusField(rollup, "\nAnonymous:")};
}

// Fields of /proc/PID/stat after the name, from field 3 (the state) on; empty when it has ended.
std::vector<std::string> statFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last parenthesis is taken because the name may contain one itself: in "42 (a) b) S 1"
    // the fields start at S. No parenthesis at all means the file could not be read, and the list
    // stays empty.
    const auto close = text.rfind(')'); // the name may hold blanks
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream in2(text.substr(close + 1));
    for (std::string f; in2 >> f;)
        fields.push_back(f);
    return fields;
}

// Field numbers count from 1 as in the proc manual, so field 3 is index 0 and field 14 is index
// 11. The subtraction is unsigned: a number below 3 wraps to a huge index and gives -1, as does a
// process that has gone.
long statField(pid_t pid, std::size_t field) {
    const auto fields = statFields(pid);
    return field - 3 < fields.size() ? std::atol(fields[field - 3].c_str()) : -1;
}

// An ended child stays in /proc as a zombie until its parent waits for it. The state Z therefore
// counts as ended; otherwise the destructor of Program would wait its full time for a child it has
// not reaped yet.
bool alive(pid_t pid) {
    const auto fields = statFields(pid);
    return !fields.empty() && fields[0] != "Z";
}

// Whether `pid` is `ancestor` or was started by it (the program may be a wrapper, e.g. heaptrack).
bool descends(pid_t pid, pid_t ancestor) {
    // Climbs from parent to parent, testing the process itself and at most seven ancestors. It
    // stops early at process 1, or at the -1 that statField gives when a process on the way has
    // ended.
    for (int depth = 0; pid > 1 && depth < 8; ++depth) {
        if (pid == ancestor)
            return true;
        pid = static_cast<pid_t>(statField(pid, 4));
    }
    return false;
}

// CPU time of all the process's threads, in clock ticks.
long cpuTicks(pid_t pid) {
    // Fields 14 and 15 are the user and the system time. For a process that has gone both are -1,
    // so the sum is -2 and not an error of its own.
    return statField(pid, 14) + statField(pid, 15);
}

// Waits until the process has used no CPU for `quiet` (its event loop sleeps once nothing is
// left to draw or load); answers false when it ended or `limit` passed first.
bool waitUntilIdle(pid_t pid, std::chrono::milliseconds quiet, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    // The reference moves on when more than one tick was added to it, not at each poll. From 500,
    // a reading of 501 leaves the quiet time running, but a later 502 starts it again, so slow
    // steady work is not taken for idleness.
    long last = cpuTicks(pid);
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        // Must come before the comparison: the ticks of an ended process read as -2, which never
        // exceeds the reference, so it would pass for idle.
        if (!alive(pid))
            return false;
        const long now = cpuTicks(pid);
        if (now > last + 1) { // a tick of wake-ups is not work
            last = now;
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return true;
        }
    }
    return false;
}

// Owns the spawned process from construction to destruction. The home folder passed in must
// outlive the object, because the process works in it and its error output is kept there.
class Program {
public:
    Program(const std::string& path, const fs::path& home) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            // The inherited values are left out so that the ones added below are the sole entries
            // of their name. XDG_CONFIG_HOME is not set again, which lets the configuration folder
            // fall back to one under the new HOME.
            if (var.rfind("HOME=", 0) != 0 && var.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
                var.rfind("XDG_CONFIG_HOME=", 0) != 0)
                env.push_back(var);
        }
        // A session of its own: no running instance elsewhere takes the launch, and no
        // preferences of the user are read or written.
        env.push_back("HOME=" + (home / "home").string());
        env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
        fs::create_directories(home / "home");
        fs::create_directories(home / "run");
        // Programs that follow the XDG rules expect the runtime folder to be accessible to its
        // owner alone.
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
        m_err = home / "stderr.txt";

        // The argument and environment arrays hold pointers into path and env, so neither string
        // may change or move until posix_spawn has returned. The path is used as it stands,
        // without a search through PATH.
        std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The program's own output is discarded so that it does not mix with the figures; its
        // error output goes to the file that errors() reads back.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // posix_spawn returns an error number rather than setting -1 itself. The id is put back to
        // -1 so that main can tell the failure and the destructor signals nothing.
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        m_env = std::move(env);
    }
    ~Program() {
        // End the process this bench started, and first the one with the window when the
        // program is a wrapper that started it.
        if (m_window > 0 && m_window != m_pid && descends(m_window, m_pid)) {
            ::kill(m_window, SIGTERM);
            // The window's process may be a grandchild, which waitpid cannot collect, so its end
            // is polled for up to ten seconds. Ending it first gives the wrapper a chance to
            // finish normally.
            for (int i = 0; i < 100 && alive(m_window); ++i)
                std::this_thread::sleep_for(100ms);
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // After ten seconds the child is killed outright. If it has already ended, it still
            // holds its id as a zombie until waitpid, so the signal cannot reach an unrelated
            // process.
            for (int i = 0; i < 100 && alive(m_pid); ++i)
                std::this_thread::sleep_for(100ms);
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return m_pid; }
    void windowMadeBy(pid_t pid) { m_window = pid; }
    std::string errors() const {
        std::ifstream in(m_err);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    pid_t m_pid = -1;
    pid_t m_window = -1;
    fs::path m_err;
    std::vector<std::string> m_env;
};

// ---- The X session: the program's window, a drop on it, a picture of it ------------------------

class Session {
public:
    // With no display the constructor stops early and the atoms stay None; the other methods need
    // a connection, so open() has to be asked first.
    Session() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display)
            return;
        auto atom = [&](const char* name) { return XInternAtom(m_display, name, False); };
        m_pidAtom = atom("_NET_WM_PID");
        m_aware = atom("XdndAware");
        m_enter = atom("XdndEnter");
        m_position = atom("XdndPosition");
        m_status = atom("XdndStatus");
        m_drop = atom("XdndDrop");
        m_finished = atom("XdndFinished");
        m_selection = atom("XdndSelection");
        m_copy = atom("XdndActionCopy");
        m_uriList = atom("text/uri-list");
        // This window is never mapped. It exists to give the drag a source id, to own the
        // selection and to receive the target's replies.
        m_source =
            XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    }
    ~Session() {
        if (m_display) {
            XDestroyWindow(m_display, m_source);
            XCloseDisplay(m_display);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool open() const { return m_display != nullptr; }

    struct Found {
        Window window = None;
        pid_t pid = -1; // the process that made it
    };
    // The window that takes drops of `pid` or of a process it started; none until it is made.
    Found windowOf(pid_t pid) {
        Found found;
        search(DefaultRootWindow(m_display), pid, found);
        return found;
    }

    // Drops `folder` on the middle of `target` and waits until the window has taken the data.
    bool drop(Window target, const fs::path& folder) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_display, target, &attributes);
        int x = 0, y = 0;
        Window child = None;
        // Drag positions are given in root coordinates, so the middle of the window is translated:
        // a 1440 x 920 window at the screen's origin gives 720, 460.
        XTranslateCoordinates(m_display, target, DefaultRootWindow(m_display), attributes.width / 2,
                              attributes.height / 2, &x, &y, &child);
        // The selection has to be owned before the target hears of the drag, because the target
        // asks its owner for the data.
        XSetSelectionOwner(m_display, m_selection, m_source, CurrentTime);

        // The top byte of the second value is the protocol version, 5. Its lowest bit stays 0,
        // which says that the types offered fit in this message; here that is the one URI list.
        send(target, m_enter,
             {static_cast<long>(m_source), 5L << 24, static_cast<long>(m_uriList)});
        // The third value packs x into the upper and y into the lower 16 bits: 720, 460 becomes
        // 47186380.
        send(target, m_position,
             {static_cast<long>(m_source), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
              static_cast<long>(m_copy)});
        // The path is absolute and so begins with a slash, which gives the three slashes of a
        // local file URI. Each entry of a URI list ends with a carriage return and a line feed.
        const std::string uris = "file://" + percentEncoded(folder.string()) + "\r\n";
        // The target may answer the position more than once; the flag makes sure that the drop is
        // sent a single time.
        bool accepted = false, dropped = false;
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            // XNextEvent would block on an empty queue and the deadline could pass unnoticed, so
            // events are taken while some are pending and the loop sleeps between rounds.
            while (XPending(m_display)) {
                XEvent e;
                XNextEvent(m_display, &e);
                if (e.type == ClientMessage && e.xclient.message_type == m_status) {
                    // Bit 0 says whether the target would take a drop at this position; a refusal
                    // ends the attempt at once.
                    accepted = (e.xclient.data.l[1] & 1) != 0;
                    if (!accepted)
                        return false;
                    if (!dropped) {
                        send(target, m_drop, {static_cast<long>(m_source), 0, CurrentTime});
                        dropped = true;
                    }
                } else if (e.type == SelectionRequest) {
                    answer(e.xselectionrequest, uris);
                } else if (e.type == ClientMessage && e.xclient.message_type == m_finished) {
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool picture(Window target, const fs::path& png) {
        XWindowAttributes a{};
        XGetWindowAttributes(m_display, target, &a);
        XImage* image = XGetImage(m_display, target, 0, 0, static_cast<unsigned>(a.width),
                                  static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (!image)
            return false;
        tagwright::platform::RgbaImage rgba{a.width, a.height, {}};
        rgba.pixels.reserve(static_cast<std::size_t>(a.width) * a.height * 4);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                // The shifts match red, green and blue masks of 0xff0000, 0xff00 and 0xff: a pixel
                // of 0x336699 becomes 0x33, 0x66, 0x99. Alpha is set to opaque rather than read
                // from the pixel.
                rgba.pixels.push_back(static_cast<std::uint8_t>((p & image->red_mask) >> 16));
                rgba.pixels.push_back(static_cast<std::uint8_t>((p & image->green_mask) >> 8));
                rgba.pixels.push_back(static_cast<std::uint8_t>(p & image->blue_mask));
                rgba.pixels.push_back(255);
            }
        XDestroyImage(image);
        const auto bytes = tagwright::platform::encodePng(rgba);
        // An empty answer from writeFileReplacing means that the file was written.
        return !bytes.empty() &&
               !tagwright::platform::writeFileReplacing(png.string(), bytes, 0644).has_value();
    }

private:
    // Walks the window tree depth first and stops at the first match. A window matches when its
    // process id property names `pid` or a descendant and it also announces that it takes drops;
    // the id alone could belong to a helper window of the same program.
    void search(Window w, pid_t pid, Found& found) {
        if (found.window != None)
            return;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, w, m_pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            // Xlib hands out properties of format 32 as an array of long, even where long has 64
            // bits, hence the cast to long and not to a 32-bit type.
            const auto owner = static_cast<pid_t>(*reinterpret_cast<long*>(data));
            XFree(data);
            // The pointer is cleared so that the test after the second request cannot see the
            // block just freed.
            data = nullptr;
            if (descends(owner, pid) &&
                XGetWindowProperty(m_display, w, m_aware, 0, 1, False, AnyPropertyType, &type,
                                   &format, &count, &after, &data) == Success &&
                data) {
                XFree(data);
                found = {w, owner};
                return;
            }
        }
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(m_display, w, &root, &parent, &children, &n))
            return;
        for (unsigned int i = 0; i < n; ++i)
            search(children[i], pid, found);
        if (children)
            XFree(children);
    }

    // A client message of format 32 carries five values. Those not given stay 0 from the
    // initialisation, and any beyond the fifth are dropped.
    void send(Window target, Atom type, std::vector<long> data) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.display = m_display;
        e.xclient.window = target;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        for (std::size_t i = 0; i < data.size() && i < 5; ++i)
            e.xclient.data.l[i] = data[i];
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        XSendEvent(m_display, target, False, NoEventMask, &e);
        XFlush(m_display);
    }

    void answer(const XSelectionRequestEvent& request, const std::string& uris) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = request.display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        // None tells the requestor that the conversion was refused. It is replaced below once the
        // data is stored, so a request for another type still gets a reply and does not wait in
        // vain.
        reply.xselection.property = None;
        if (request.target == m_uriList) {
            XChangeProperty(m_display, request.requestor, request.property, m_uriList, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(uris.data()),
                            static_cast<int>(uris.size()));
            reply.xselection.property = request.property;
        }
        XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
        XFlush(m_display);
    }

    // Works on bytes, so "/CT 1" becomes "/CT%201" and a UTF-8 letter of two bytes becomes two
    // escapes. The unsigned type keeps bytes above 127 valid for isalnum and two digits wide in
    // the format.
    static std::string percentEncoded(const std::string& path) {
        std::string out;
        for (const unsigned char c : path) {
            if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
                out += static_cast<char>(c);
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }

    Display* m_display;
    Atom m_pidAtom = None, m_aware = None, m_enter = None, m_position = None, m_status = None,
         m_drop = None, m_finished = None, m_selection = None, m_copy = None, m_uriList = None;
    Window m_source = None;
};

void print(const char* what, const Memory& m) {
    std::printf("%-26s VmRSS %7.1f MB   VmHWM %7.1f MB   anonymous %7.1f MB\n", what,
                static_cast<double>(m.rssKB) / 1024.0, static_cast<double>(m.hwmKB) / 1024.0,
                static_cast<double>(m.anonymousKB) / 1024.0);
}

} // namespace

// Returns 2 for wrong arguments or no display, 1 when a step of the measurement fails, and 0 once
// the figures are printed, whether or not the targets are met or the picture could be saved.
int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s [--files N] [--folder PATH] [--picture PNG] "
                     "[--program PATH] [cache folder]\n",
                     argv[0]);
        return 2;
    }
    Session session;
    if (!session.open()) {
        std::fprintf(stderr, "no X display: run it under xvfb-run (make bench-window)\n");
        return 2;
    }
    fs::path folder = options->folder;
    int files = 0;
    if (folder.empty()) {
        folder = options->cache / ("ct-" + std::to_string(options->files));
        files = static_cast<int>(
            tagwright::bench::ensureCorpus(folder, {.files = options->files}).size());
        if (files != options->files) {
            std::fprintf(stderr,
                         "the files in %s are not complete: remove the folder and run again\n",
                         folder.c_str());
            return 1;
        }
    } else {
        files = static_cast<int>(tagwright::bench::listFiles(folder).size());
    }
    folder = fs::absolute(folder);

    // mkdtemp writes the final name over the X characters, so this must be a writable array, and
    // the fs::path copies are made after the call.
    char scratch[] = "/tmp/tagwright-bench-window-XXXXXX";
    if (!::mkdtemp(scratch)) {
        std::perror("mkdtemp");
        return 1;
    }
    // Declared outside the block that holds the program, so the folder is removed after the
    // process has ended. The early returns inside the block keep this order too.
    struct Scratch {
        fs::path path;
        ~Scratch() { fs::remove_all(path); }
    } removed{scratch};
    {
        Program program(options->program, scratch);
        if (program.pid() <= 0) {
            std::fprintf(stderr, "cannot start %s\n", options->program.c_str());
            return 1;
        }
        Session::Found found;
        for (const auto deadline = Clock::now() + 60s;
             found.window == None && Clock::now() < deadline; std::this_thread::sleep_for(100ms))
            found = session.windowOf(program.pid());
        // With a wrapper this differs from the id of the spawned program; the memory and CPU
        // figures are those of the process that made the window.
        const pid_t pid = found.pid;
        program.windowMadeBy(pid);
        if (found.window == None || !waitUntilIdle(pid, 2000ms, 60s)) {
            std::fprintf(stderr, "the window did not appear or never settled\n%s",
                         program.errors().c_str());
            return 1;
        }
        std::printf("%s\n", options->program.c_str());
        const Memory start = memoryOf(pid);
        print("after start", start);

        // Read before the drop so that the CPU time of taking the data counts as part of the
        // import.
        const long before = cpuTicks(pid);
        if (!session.drop(found.window, folder)) {
            std::fprintf(stderr, "the window did not take the drop\n%s", program.errors().c_str());
            return 1;
        }
        std::this_thread::sleep_for(500ms);
        // The quiet time is a second longer than at the start, so that a somewhat longer pause
        // within the import is not taken for its end.
        if (!waitUntilIdle(pid, 3000ms, 600s)) {
            std::fprintf(stderr, "the import never settled\n%s", program.errors().c_str());
            return 1;
        }
        const long ticks = cpuTicks(pid) - before;
        const Memory loaded = memoryOf(pid);
        char label[64];
        std::snprintf(label, sizeof label, "with %d files", files);
        print(label, loaded);
        // The growth is spread over the files: from 120000 to 180000 KB with 2000 files gives 30.0
        // KB each. An empty folder divides by 1. Ticks become seconds through the system's clock
        // rate, so 250 ticks at 100 per second are 2.5 s.
        std::printf(
            "per imported file          %7.1f KB resident (the import took %.1f s of CPU)\n",
            static_cast<double>(loaded.rssKB - start.rssKB) / std::max(1, files),
            static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
        std::printf("targets: at most 150 MB after start, at most 30 KB more per imported file\n");
        if (!options->picture.empty() && !session.picture(found.window, options->picture))
            std::fprintf(stderr, "the window could not be saved as %s\n", options->picture.c_str());
    }
    return 0;
}
