// The update client against a loopback HTTPS server of the test's own, with a certificate and a
// manifest key made for the test.
#include "shell.hpp"
#include "support/temp_dir.hpp"
#include "update_client.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tagwright::platform {
namespace {

using testing::TempDir;

std::string base64(const std::vector<std::uint8_t>& bytes) {
    // Base64 takes 4 characters for each 3 bytes begun, and EVP_EncodeBlock also writes a closing
    // NUL, hence the + 1. It returns the length without the NUL, to which the string is then cut.
    // A key of 32 bytes gets 4 * 11 + 1 = 45 characters of room and ends with 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<std::uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

// An Ed25519 key that signs manifests.
class SigningKey {
public:
    // Each object generates a new key pair, so a second SigningKey stands for a foreign signer.
    SigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~SigningKey() { EVP_PKEY_free(m_key); }
    // The destructor frees the key, so a copy would free it a second time.
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string publicKey() const {
        std::vector<std::uint8_t> raw(32);
        // On entry n tells OpenSSL how much room there is; a raw Ed25519 public key fills the 32
        // bytes exactly.
        std::size_t n = raw.size();
        EVP_PKEY_get_raw_public_key(m_key, raw.data(), &n);
        return base64(raw);
    }
    std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& bytes) const {
        std::vector<std::uint8_t> sig(64);
        std::size_t n = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so no digest is named, and the message must go through the
        // one-shot EVP_DigestSign rather than in pieces. The signature is 64 bytes.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key);
        EVP_DigestSign(ctx, sig.data(), &n, bytes.data(), bytes.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
    // The manifest of the release `version` of `name`, signed.
    std::string manifest(const std::string& name, const std::string& version) const {
        // The payload is serialised once, and the same bytes are both encoded and signed. The
        // signature covers the bytes before Base64, not the encoded text.
        const auto payload = bytesOf(nlohmann::json{{"name", name}, {"version", version}}.dump());
        return nlohmann::json{{"manifest", base64(payload)}, {"signature", base64(sign(payload))}}
            .dump();
    }

private:
    EVP_PKEY* m_key;
};

// A loopback HTTPS server on a port of its own that answers every request with one response, or
// holds the connection without answering.
class TlsServer {
public:
    explicit TlsServer(const std::filesystem::path& certificateFile) {
        // OpenSSL writes to its socket with write(): a client that hangs up early (a manifest
        // that is too large, a certificate it refuses) must end that connection, not the tests.
        std::signal(SIGPIPE, SIG_IGN);
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // The issuer is the subject itself, which together with signing by the certificate's own
        // key makes it self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // Clients check an IP address against the subject alternative name, and CA:TRUE lets the
        // certificate act as the authority for itself.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            // X509_add_ext stored a copy, so this one is still ours to free.
            X509_EXTENSION_free(ext);
        }
        // The signature covers the names, dates, key and extensions, so it has to come after all
        // of them.
        X509_sign(cert, key, EVP_sha256());
        if (FILE* f = std::fopen(certificateFile.c_str(), "w")) {
            PEM_write_X509(f, cert);
            std::fclose(f);
        }
        m_ssl = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_ssl, cert);
        SSL_CTX_use_PrivateKey(m_ssl, key);
        // The TLS context holds references of its own by now, so these only give up ours.
        X509_free(cert);
        EVP_PKEY_free(key);

        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which lets the system pick a free one; getsockname reads it back for
        // url().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 8);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread has to be joined before the socket is closed and the context freed, because it
    // uses both. A wait in waitReadable notices m_stop within about 50 ms.
    ~TlsServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
        SSL_CTX_free(m_ssl);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/manifest"; }
    int connections() const { return m_connections; }

    // Sets the answer for requests from now on. The lock keeps status and body together, as
    // answer() reads them on the server's thread.
    void respond(int status, std::string body) {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
    }
    // Nothing sets m_silent back, so the server stays silent for the rest of the test.
    void holdWithoutAnswer() {
        std::lock_guard lock(m_mutex);
        m_silent = true;
    }

private:
    // Waits in slices of 50 ms so that m_stop is seen even when nothing arrives. False means only
    // that the server is stopping.
    bool waitReadable(int fd) const {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }

    void serve() {
        while (waitReadable(m_listen)) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Counted before the TLS handshake, so a client that refuses the certificate counts as
            // well, and a count of 0 proves that nobody connected at all.
            ++m_connections;
            SSL* ssl = SSL_new(m_ssl);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1)
                answer(ssl, fd);
            SSL_free(ssl);
            ::close(fd);
            // OpenSSL keeps its errors in a queue per thread; a failed handshake must not leave
            // entries behind for the next connection.
            ERR_clear_error();
        }
    }

    void answer(SSL* ssl, int fd) {
        std::string request;
        char buf[4096];
        // The request may arrive in several reads. It is complete at the blank line that ends the
        // headers, and its content is not looked at.
        while (request.find("\r\n\r\n") == std::string::npos) {
            // Bytes that OpenSSL has already decrypted and buffered are invisible to poll, so they
            // are asked for first; waiting on the socket alone could wait for data that has
            // already come.
            if (SSL_pending(ssl) == 0 && !waitReadable(fd))
                return;
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        std::string body;
        bool silent = false;
        {
            // The settings are copied and the lock released before any network traffic, so a slow
            // client never blocks respond() in the test's thread.
            std::lock_guard lock(m_mutex);
            status = m_status;
            body = m_body;
            silent = m_silent;
        }
        if (silent) {
            // Reads and drops whatever the client sends until it hangs up or the server stops,
            // which keeps the connection open without an answer.
            while (waitReadable(fd) && SSL_read(ssl, buf, sizeof buf) > 0) {
            }
            return;
        }
        const std::string response = "HTTP/1.1 " + std::to_string(status) +
                                     " X\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        SSL_shutdown(ssl);
    }

    SSL_CTX* m_ssl = nullptr;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    int m_status = 200;
    std::string m_body;
    bool m_silent = false;
    std::thread m_thread;
};

class ManifestClient : public ::testing::Test {
protected:
    // Builds a complete, usable release configuration on each call; tests change a copy to break
    // one thing at a time.
    UpdateSettings settings() const {
        return {.production = true,
                .name = "Tagwright",
                .version = "0.3.7",
                .manifestUrl = server.url(),
                .publicKey = key.publicKey(),
                .caFile = (dir / "server.pem").string()};
    }

    // The order matters: the server's constructor writes its certificate into dir, so dir has to
    // be declared first, and it is then also destroyed last.
    TempDir dir;
    SigningKey key;
    TlsServer server{dir / "server.pem"};
};

TEST_F(ManifestClient, AnswersTheNewerReleaseOfAValidManifestOnly) {
    SigningKey otherKey;
    // Swaps the payload for one with a higher version but keeps the old signature, so only the
    // signature check can turn it down.
    auto tampered = [&] {
        auto envelope = nlohmann::json::parse(key.manifest("Tagwright", "0.3.8"));
        envelope["manifest"] = base64(bytesOf(R"({"name":"Tagwright","version":"9.0.0"})"));
        return envelope.dump();
    };
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* release; // null: none
        const char* error;   // null: no error; else a part of the error
    };
    const Case cases[] = {
        {"newer", 200, key.manifest("Tagwright", "0.4.0"), "0.4.0", nullptr},
        {"newer by a number, not by its text", 200, key.manifest("Tagwright", "0.3.10"), "0.3.10",
         nullptr},
        {"the running version", 200, key.manifest("Tagwright", "0.3.7"), nullptr, nullptr},
        {"older", 200, key.manifest("Tagwright", "0.3.6.9"), nullptr, nullptr},
        {"payload changed after signing", 200, tampered(), nullptr, "signature is not valid"},
        {"signed by another key", 200, otherKey.manifest("Tagwright", "0.4.0"), nullptr,
         "signature is not valid"},
        {"another application", 200, key.manifest("Other", "0.4.0"), nullptr,
         "for another application"},
        {"a version of another form", 200, key.manifest("Tagwright", "0.4.0-beta"), nullptr,
         "version is not valid"},
        {"not JSON", 200, "<html></html>", nullptr, "not in the expected form"},
        {"not found", 404, "", nullptr, "status 404"},
        {"too large", 200, std::string(ManifestUpdateClient::kMaxManifestBytes + 1, ' '), nullptr,
         "too large"},
    };
    // One client serves every case, so a failed check must leave nothing behind that changes the
    // next one.
    ManifestUpdateClient client(settings());
    Shell shell;
    ASSERT_EQ(client.attach(shell), std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond(c.status, c.body);
        const UpdateCheck answer = client.check(std::chrono::seconds(20));
        if (c.error)
            EXPECT_NE(answer.error.find(c.error), std::string::npos) << answer.error;
        else
            EXPECT_EQ(answer.error, "");
        if (c.release) {
            // Has to stop the test when there is no release, as the next line reads through it.
            ASSERT_TRUE(answer.release);
            EXPECT_EQ(answer.release->version, c.release);
        } else {
            EXPECT_FALSE(answer.release);
        }
    }
}

TEST_F(ManifestClient, ABuildOtherThanAReleaseConnectsNowhere) {
    // A newer, properly signed release is on offer, so a client that did connect would have
    // something to report.
    server.respond(200, key.manifest("Tagwright", "0.4.0"));
    auto off = settings();
    off.production = false;
    // A key that a release build would refuse: attach still reports no error, so outside
    // production the settings are not judged.
    off.publicKey = "not a key";
    ManifestUpdateClient client(off);
    Shell shell;
    EXPECT_EQ(client.attach(shell), std::nullopt);
    const UpdateCheck answer = client.check(std::chrono::seconds(5));
    EXPECT_EQ(answer.error, "");
    EXPECT_FALSE(answer.release);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ManifestClient, AReleaseBuildWithUnusableSettingsStopsAtRegistration) {
    struct Case {
        const char* name;
        std::function<void(UpdateSettings&)> change;
        const char* error;
    };
    // The 31 byte key is well-formed Base64 and fails by its length alone; the '*' leaves the
    // length right and fails by a character outside the alphabet.
    const Case cases[] = {
        {"plain http", [](UpdateSettings& s) { s.manifestUrl = "http://127.0.0.1/manifest"; },
         "the update manifest's address is not an https address"},
        {"no address", [](UpdateSettings& s) { s.manifestUrl.clear(); },
         "the update manifest's address is not an https address"},
        {"a key of 31 bytes",
         [](UpdateSettings& s) { s.publicKey = base64(std::vector<std::uint8_t>(31, 1)); },
         "the update public key is not 32 bytes of standard Base64"},
        {"a key that is not Base64", [](UpdateSettings& s) { s.publicKey[5] = '*'; },
         "the update public key is not 32 bytes of standard Base64"},
    };
    Shell shell;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings();
        c.change(s);
        ManifestUpdateClient client(s);
        EXPECT_EQ(client.attach(shell), std::optional<std::string>(c.error));
        // check() repeats the error that attach() gave rather than trying the address, which the
        // connection count after the loop confirms.
        EXPECT_EQ(client.check(std::chrono::seconds(5)).error, c.error);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ManifestClient, AServerThatDoesNotAnswerOrIsNotTrustedFailsTheCheck) {
    server.respond(200, key.manifest("Tagwright", "0.4.0"));
    auto system = settings();
    system.caFile.clear(); // the system's certificates do not know the test's server
    const UpdateCheck untrusted = ManifestUpdateClient(system).check(std::chrono::seconds(20));
    EXPECT_NE(untrusted.error.find("could not be fetched"), std::string::npos) << untrusted.error;
    EXPECT_FALSE(untrusted.release);

    // The handshake still succeeds with the right CA file; it is the response that never comes, so
    // the limit of 300 ms has to cover the wait for it.
    server.holdWithoutAnswer();
    const auto started = std::chrono::steady_clock::now();
    const UpdateCheck late = ManifestUpdateClient(settings()).check(std::chrono::milliseconds(300));
    EXPECT_NE(late.error.find("could not be fetched"), std::string::npos) << late.error;
    EXPECT_FALSE(late.release);
    // The bound is far above 300 ms so that a slow machine does not fail the test, yet low enough
    // to catch a check that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15))
        << "the time limit ends the check";
}

TEST_F(ManifestClient, AnInteractiveCheckReportsAChangeOfState) {
    server.respond(200, key.manifest("Tagwright", "0.4.0"));
    ManifestUpdateClient client(settings());
    Shell shell;
    int changes = 0;
    client.onChange([&] { ++changes; });
    client.interactiveCheck(shell);
    client.interactiveCheck(shell); // one at a time
    // Joining comes first: a drain while the check is still running could miss what it posts to
    // the queue. Two calls must end in one change and one connection.
    shell.tasks().joinAll();
    shell.queue().drain();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(server.connections(), 1);
}

TEST(UpdateVersions, CompareNumberByNumber) {
    EXPECT_EQ(compareVersions("0.3.7", "0.3.7"), 0);
    EXPECT_EQ(compareVersions("0.3.7", "0.3.7.0"), 0);
    EXPECT_EQ(compareVersions("0.3.10", "0.3.9"), 1);
    EXPECT_EQ(compareVersions("0.3", "0.3.1"), -1);
    EXPECT_EQ(compareVersions("1", "0.99.99"), 1);
    // Four numbers are accepted above, five are not. Empty parts, signs and letters make the text
    // no version at all, which is answered with nullopt rather than with an order.
    for (const char* bad : {"", "v1", "1..2", "1.2.", ".1", "1.2.3.4.5", "1.-2", "1.2a"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(compareVersions(bad, "0.3.7"), std::nullopt);
    }
}

TEST(UpdateBase64, DecodesOnlyStandardPaddedText) {
    EXPECT_EQ(decodeBase64(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(decodeBase64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
    EXPECT_EQ(decodeBase64("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
    EXPECT_EQ(decodeBase64("TQ=="), (std::vector<std::uint8_t>{'M'}));
    // Covers the last two characters of the alphabet: + is 62 and / is 63, so the bits 111110
    // 111111 111110 111111 regroup into FB FF BF.
    EXPECT_EQ(decodeBase64("+/+/"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
    // Refused are missing or surplus padding, padding before the end, text after padding, the URL
    // alphabet with - and _, and a blank inside.
    for (const char* bad : {"TWE", "TQ=", "T===", "TW=u", "TQ==TWFu", "-_-_", "TW u"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(decodeBase64(bad), std::nullopt);
    }
}

} // namespace
} // namespace tagwright::platform
