/*
 * Downloads a signed release manifest over HTTPS and reports whether it names a version newer than
 * the running one. The constructor judges the settings once and stores any error, which attach
 * reports at start and check repeats. check collects the body in local state and hands it to
 * verify, which tests the signature before it parses the payload. interactiveCheck runs check in a
 * background task and posts the answer back through the shell, so the listener and the in-progress
 * flag stay on the UI thread. A failed check travels as text in UpdateCheck::error.
 */
#include "update_client.hpp"

#include "shell.hpp"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <utility>

namespace tagwright::platform {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// Lets unique_ptr free the handle on each early return of check; the two deleters below do the
// same for verifySignature.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Passed from check to collect through curl's user pointer. The flag keeps the reason for an
// abort, which curl itself reports just as a write error.
struct Download {
    std::string body;
    bool tooLong = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto& download = *static_cast<Download*>(user);
    const std::size_t n = size * count;
    // The body never grows past the limit, so the subtraction cannot wrap, and comparing with the
    // room left avoids a sum. With 65000 bytes held, 536 are left: a piece of 536 is taken, one of
    // 537 is refused.
    if (n > ManifestUpdateClient::kMaxManifestBytes - download.body.size()) {
        download.tooLong = true;
        return 0; // ends the transfer with a write error
    }
    download.body.append(data, n);
    return n;
}

bool startsWithHttps(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    // Refuses a bare scheme with nothing after it and keeps url[i] in range below.
    if (url.size() <= scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    return true;
}

// Ed25519 does its own hashing, so the digest passed at init is null and the whole message goes
// through a single EVP_DigestVerify call. A key that OpenSSL cannot load counts as a failed
// verification.
bool verifySignature(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& bytes,
                     const std::vector<std::uint8_t>& signature) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // A mismatch gives 0 and an error may give a negative value, so a plain truth test would
    // accept errors.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), bytes.data(),
                            bytes.size()) == 1;
}

// Each number needs at least one digit: "1.10" gives {1, 10}, while "1..2", "1.2." and "v1" give
// none.
std::optional<std::vector<unsigned long>> versionNumbers(const std::string& text) {
    std::vector<unsigned long> numbers;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        // Nine digits stay below 2^32, so stoul cannot go out of range even where unsigned long
        // has 32 bits.
        if (end == at || end - at > 9)
            return std::nullopt;
        numbers.push_back(std::stoul(text.substr(at, end - at)));
        if (end == text.size())
            break;
        if (text[end] != '.' || numbers.size() == 4)
            return std::nullopt;
        at = end + 1;
    }
    return numbers;
}

} // namespace

std::optional<int> compareVersions(const std::string& a, const std::string& b) {
    auto x = versionNumbers(a), y = versionNumbers(b);
    if (!x || !y)
        return std::nullopt;
    const std::size_t n = std::max(x->size(), y->size());
    // Padding with zeros makes 1.2 equal to 1.2.0. The vectors then compare number by number,
    // which puts 1.10 above 1.9.
    x->resize(n, 0);
    y->resize(n, 0);
    if (*x == *y)
        return 0;
    return *x < *y ? -1 : 1;
}

std::optional<std::vector<std::uint8_t>> decodeBase64(const std::string& text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is counted only in the last two characters of the last group. An '=' anywhere
        // else reaches value(), which answers -1 and ends the decoding.
        const bool last = i + 4 == text.size();
        const std::size_t padding =
            last ? static_cast<std::size_t>(std::count(
                       text.begin() + static_cast<std::ptrdiff_t>(i) + 2, text.end(), '='))
                 : 0;
        // A single '=' must be the final character, so "QQ=A" is refused.
        if (padding > 2 || (padding == 1 && text[i + 3] != '='))
            return std::nullopt;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (k < 4 - padding) {
                v = value(text[i + k]);
                if (v < 0)
                    return std::nullopt;
            }
            // Four 6-bit values make 24 bits, with padding counted as zero. "TWE=" has the values
            // 19, 22, 4 and 0, which give 0x4D6100; one '=' drops the last byte and leaves 0x4D
            // 0x61, "Ma".
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2)
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1)
            out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

ManifestUpdateClient::ManifestUpdateClient(UpdateSettings settings)
    : m_settings(std::move(settings)) {
    // The result is kept because the destructor may undo only a successful start.
    m_curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!m_settings.production)
        return;
    if (!startsWithHttps(m_settings.manifestUrl)) {
        m_settingsError = "the update manifest's address is not an https address";
        return;
    }
    const auto key = decodeBase64(m_settings.publicKey);
    if (!key || key->size() != kKeyBytes) {
        m_settingsError = "the update public key is not 32 bytes of standard Base64";
        return;
    }
    // Reached only when the address and the key both passed, so in a production build an empty
    // m_settingsError means that a 32-byte key is present.
    m_key = *key;
}

ManifestUpdateClient::~ManifestUpdateClient() {
    if (m_curlReady)
        curl_global_cleanup();
}

std::optional<std::string> ManifestUpdateClient::attach(Shell&) {
    if (!m_settingsError.empty())
        return m_settingsError;
    if (m_settings.production && !m_curlReady)
        return std::string("the network library could not be started");
    return std::nullopt;
}

std::string ManifestUpdateClient::menuLabel() const {
    return "Check for Updates...";
}

void ManifestUpdateClient::interactiveCheck(Shell& shell) {
    const std::string running = m_settings.name + " " + m_settings.version;
    if (!m_settings.production) {
        shell.showMessage("Software Update",
                          running + " is installed. Update checks are turned off in this build.");
        return;
    }
    // The flag is tested and set on the UI thread, so a second request during a running check is
    // dropped without a lock.
    if (m_interactive)
        return;
    m_interactive = true;
    // The task and the posted call refer to this client and the shell, so both must outlive them.
    // The texts are copied, as this frame is gone by then.
    shell.tasks().start([this, &shell, running] {
        const UpdateCheck answer = check(std::chrono::seconds(30));
        shell.post([this, &shell, running, answer] {
            // Cleared before the error branch returns, so that a failed check can be repeated.
            m_interactive = false;
            if (!answer.error.empty()) {
                shell.showMessage("Software Update", "The update check failed: " + answer.error);
                return;
            }
            if (answer.release)
                shell.showMessage("Software Update",
                                  m_settings.name + " " + answer.release->version +
                                      " is available; " + running +
                                      " is installed. Downloading and installing updates is not "
                                      "provided on this platform: get the new release from its "
                                      "publisher.");
            else
                shell.showMessage("Software Update", running + " is the newest version.");
            // Reached only after a check without an error.
            if (m_listener)
                m_listener();
        });
    });
}

// Transfer state lives in locals and the members read here are fixed after construction, which
// lets several tasks run this at once.
UpdateCheck ManifestUpdateClient::check(std::chrono::milliseconds limit) {
    if (!m_settings.production)
        return {};
    if (!m_settingsError.empty())
        return {std::nullopt, m_settingsError};
    if (!m_curlReady)
        return {std::nullopt, "the network library could not be started"};
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return {std::nullopt, "the network library could not be started"};

    Download download;
    char message[CURL_ERROR_SIZE] = {};
    // Curl takes 0 as no limit at all, so a zero or negative limit becomes 1 ms.
    const long millis = std::max<long>(1, static_cast<long>(limit.count()));
    const std::string agent = m_settings.name + "/" + m_settings.version;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, m_settings.manifestUrl.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed; it ends at the status test below as an answer other than 200.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_settings.caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, m_settings.caFile.c_str());
    // Lets curl refuse an announced size early; collect enforces the same limit on the bytes that
    // arrive.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(ManifestUpdateClient::kMaxManifestBytes));
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);

    const CURLcode code = curl_easy_perform(c);
    // Tested before the general error, or an abort by collect would be shown as a write error.
    if (download.tooLong || code == CURLE_FILESIZE_EXCEEDED)
        return {std::nullopt, "the update manifest is too large"};
    if (code != CURLE_OK)
        return {std::nullopt, std::string("the update manifest could not be fetched: ") +
                                  (message[0] ? message : curl_easy_strerror(code))};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        return {std::nullopt, "the update server answered with status " + std::to_string(status)};
    return verify(download.body);
}

UpdateCheck ManifestUpdateClient::verify(const std::string& body) const {
    using nlohmann::json;
    // With exceptions turned off, malformed text gives a discarded value, which fails the
    // is_object test.
    const json envelope = json::parse(body, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("manifest") ||
        !envelope["manifest"].is_string() || !envelope.contains("signature") ||
        !envelope["signature"].is_string())
        return {std::nullopt, "the update manifest is not in the expected form"};
    const auto payload = decodeBase64(envelope["manifest"].get<std::string>());
    const auto signature = decodeBase64(envelope["signature"].get<std::string>());
    if (!payload || !signature || signature->size() != kSignatureBytes)
        return {std::nullopt, "the update manifest is not in the expected form"};
    // The signature covers the decoded payload bytes, not their Base64 text.
    if (!verifySignature(m_key, *payload, *signature))
        return {std::nullopt, "the update manifest's signature is not valid"};

    // Signed, so from here on the content is the publisher's.
    const json release = json::parse(payload->begin(), payload->end(), nullptr, false);
    if (!release.is_object() || !release.contains("name") || !release["name"].is_string() ||
        !release.contains("version") || !release["version"].is_string())
        return {std::nullopt, "the update manifest is not in the expected form"};
    // A valid signature does not tell which application the manifest is for, so the name must
    // match exactly.
    if (release["name"].get<std::string>() != m_settings.name)
        return {std::nullopt, "the update manifest is for another application"};
    const std::string version = release["version"].get<std::string>();
    const auto order = compareVersions(version, m_settings.version);
    if (!order)
        return {std::nullopt, "the update manifest's version is not valid"};
    // An equal or older version gives the empty answer: 0.3.7 against a running 0.3.8 compares as
    // -1 and is not offered.
    if (*order > 0)
        return {UpdateRelease{version}, {}};
    return {};
}

void ManifestUpdateClient::onChange(std::function<void()> listener) {
    m_listener = std::move(listener);
}

} // namespace tagwright::platform
