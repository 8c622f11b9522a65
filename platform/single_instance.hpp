// One running instance per user. The first launch holds a lock file and listens on a Unix-domain
// socket beside it; a later launch hands its arguments and working folder over that socket and
// ends. Both live in a folder only this user can enter, and the listener also checks the peer's
// user id, so no other account can feed files to the running instance.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tagwright::platform {

struct HandOver {
    std::string workingDirectory;
    std::vector<std::string> arguments;
    bool operator==(const HandOver&) const = default;
};

// The wire form: "TWHO", a little-endian 32-bit body length, then the body: a 32-bit count of
// texts followed by each text as a 32-bit length and its bytes; the first text is the folder.
std::vector<unsigned char> encodeHandOver(const HandOver& handOver);
std::optional<HandOver> decodeHandOver(const std::vector<unsigned char>& message);

// The arguments that name files to open: an extension from `extensions` in any letter case and
// an existing regular file, a relative path taken against the working folder; answered as
// absolute paths in argument order.
std::vector<std::string> openFileArguments(const HandOver& handOver,
                                           const std::vector<std::string>& extensions);

// The per-user folder for the lock and the socket: "tagwright" under XDG_RUNTIME_DIR, else
// "tagwright-<uid>" under `sharedTemp`. Created 0700. Refused, with the reason as one English
// sentence, when it cannot be had as a private folder of this user: it cannot be made (the
// runtime folder does not exist), or another user made it first (their folder, or a link).
struct FolderAnswer {
    std::string folder;
    std::string error;
};
FolderAnswer singleInstanceFolder(const std::string& sharedTemp = "/tmp");

class SingleInstance {
public:
    enum class Outcome { Acquired, HandedOver, Failed };
    struct Answer {
        Outcome outcome = Outcome::Failed;
        std::string error; // set when Failed
    };
    // Answers whether the launch's files were taken; a launch that is told no tries again.
    using Listener = std::function<bool(HandOver)>;

    explicit SingleInstance(std::string folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Acquired: this process is the instance, and `listener` is called on a background thread
    // for every later launch, before that launch is told it may end. HandedOver: another
    // instance holds the lock and has taken `self`. An instance that is ending (it refuses the
    // hand-over, or no longer listens) is waited for up to five seconds: the lock it frees
    // makes this launch the instance. A hand-over whose outcome is unclear (sent, but never
    // answered) is not tried again, so a file is never opened twice.
    Answer request(const HandOver& self, Listener listener);

private:
    enum class Attempt { Taken, Refused, Failed };
    Answer becomeInstance(Listener listener);
    Attempt handOver(const HandOver& self, std::string& error);
    void listen();
    void serve(int connection);

    std::string m_folder;
    std::string m_socketPath;
    int m_lockFd = -1;
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
    unsigned long m_socketInode = 0;
    Listener m_listener;
    std::thread m_thread;
};

} // namespace tagwright::platform
