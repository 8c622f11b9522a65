// Runs part of a test with the effective user and group ids of the unprivileged account nobody:
// root reads files and folders whatever their permission bits, so a test of what cannot be read
// must not be root while the reading happens. The whole process switches (the C library applies
// the ids to every thread, the background tasks that read included); the saved ids stay root's, so
// they come back when the switch ends.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace tagwright::testing {

class AsNobody {
public:
    static constexpr uid_t kUser = 65534;
    static constexpr gid_t kGroup = 65534;

    // Switches only a process that runs as root.
    AsNobody() {
        if (::geteuid() != 0)
            return;
        if (::setresgid(-1, kGroup, -1) != 0)
            return;
        if (::setresuid(-1, kUser, -1) != 0) {
            [[maybe_unused]] const int back = ::setresgid(-1, 0, -1);
            return;
        }
        m_switched = true;
    }
    ~AsNobody() {
        if (!m_switched)
            return;
        // The user first: only root may set the group back.
        [[maybe_unused]] const int user = ::setresuid(-1, 0, -1);
        [[maybe_unused]] const int group = ::setresgid(-1, 0, -1);
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

    // Whether the process now acts as nobody: asked of the system, not of this object.
    static bool inEffect() { return ::geteuid() == kUser && ::getegid() == kGroup; }

private:
    bool m_switched = false;
};

} // namespace tagwright::testing
