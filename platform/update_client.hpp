// The update service's client as the application sees it: a plug-in of the shell, a menu item,
// a check with a time limit and a change notice.
//
// The one client here reads a signed release manifest over HTTPS and tells whether a newer
// release exists. Downloading and installing a release are not provided on this platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    // Blocks for at most about `limit`; called from background tasks, possibly several at once.
    virtual UpdateCheck check(std::chrono::milliseconds limit) = 0;
    // Called (on the UI thread) whenever the client's state changes.
    virtual void onChange(std::function<void()> listener) = 0;
};

// Fixed when the program is built (see app/CMakeLists.txt); tests bring a loopback address, a
// key of their own and their server's certificate.
struct UpdateSettings {
    // Only release builds set this: no other build connects anywhere by itself.
    bool production = false;
    std::string name;    // the application, as the manifest must name it
    std::string version; // the running version
    // The manifest's address; only https is used.
    std::string manifestUrl;
    // Standard Base64 of the 32-byte Ed25519 public key that signs the manifest.
    std::string publicKey;
    // A PEM file of certificates to trust instead of the system's; empty in the application.
    std::string caFile;
};

// The manifest is a JSON object of two texts, both standard Base64:
//   {"manifest": <the payload's bytes>, "signature": <Ed25519 signature over those bytes>}
// and the payload is the JSON object {"name": "Tagwright", "version": "0.3.8"}. A version is one
// to four decimal numbers joined by dots, compared number by number.
class ManifestUpdateClient final : public UpdateClient {
public:
    explicit ManifestUpdateClient(UpdateSettings settings);
    ~ManifestUpdateClient() override;
    ManifestUpdateClient(const ManifestUpdateClient&) = delete;
    ManifestUpdateClient& operator=(const ManifestUpdateClient&) = delete;

    // Refuses settings that cannot work in a production build (no https address, a key that is
    // not 32 bytes of Base64), so such a build stops at start instead of never updating.
    std::optional<std::string> attach(Shell& shell) override;
    std::string menuLabel() const override;
    void interactiveCheck(Shell& shell) override;
    UpdateCheck check(std::chrono::milliseconds limit) override;
    void onChange(std::function<void()> listener) override;

    // The largest manifest read; a longer answer fails the check.
    static constexpr std::size_t kMaxManifestBytes = 64 * 1024;

private:
    UpdateCheck verify(const std::string& body) const;

    // Fixed in the constructor and only read afterwards, from any thread.
    const UpdateSettings m_settings;
    std::vector<std::uint8_t> m_key;
    std::string m_settingsError;
    bool m_curlReady = false;
    // UI thread only.
    std::function<void()> m_listener;
    bool m_interactive = false;
};

// Compares two versions of the manifest's form (negative, zero, positive); none when either is
// not of that form.
std::optional<int> compareVersions(const std::string& a, const std::string& b);

// Standard Base64 with padding; none on any other character or a wrong length.
std::optional<std::vector<std::uint8_t>> decodeBase64(const std::string& text);

} // namespace tagwright::platform
