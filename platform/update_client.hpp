// The update service's client as the application sees it: a plug-in of the shell, a menu item,
// a check with a time limit and a change notice. Downloading and installing updates is not
// provided on this platform, so the one client here answers every check with "no newer
// release" and says so when asked interactively; the signed-manifest client replaces it later.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tagwright::platform {

class Shell;

struct UpdateRelease {
    std::string version;
};

struct UpdateCheck {
    std::optional<UpdateRelease> release; // none: no newer release
    std::string error;                    // set when the check failed
};

class UpdateClient {
public:
    virtual ~UpdateClient() = default;

    // Registration as the shell's plug-in; answers the error text, or none.
    virtual std::optional<std::string> attach(Shell& shell) = 0;
    // The label of the client's own menu item, and what choosing it does (an interactive check
    // that shows the client's own window or box).
    virtual std::string menuLabel() const = 0;
    virtual void interactiveCheck(Shell& shell) = 0;
    // Blocks for at most `limit`; called from a background task.
    virtual UpdateCheck check(std::chrono::milliseconds limit) = 0;
    // Called (on the UI thread) whenever the client's state changes.
    virtual void onChange(std::function<void()> listener) = 0;
};

class NoUpdateClient final : public UpdateClient {
public:
    std::optional<std::string> attach(Shell& shell) override;
    std::string menuLabel() const override;
    void interactiveCheck(Shell& shell) override;
    UpdateCheck check(std::chrono::milliseconds limit) override;
    void onChange(std::function<void()> listener) override;

private:
    std::function<void()> m_listener; // kept for the interface; this client never changes state
};

} // namespace tagwright::platform
