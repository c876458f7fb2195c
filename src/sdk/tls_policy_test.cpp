// TLS of the service clients: what the REST client (libcurl) and the gRPC channel offer in
// their ClientHello, seen by a TLS server in this process, and a round trip over HTTPS and
// gRPC-over-TLS against the emulator serving a certificate of a throw-away CA that only
// SSL_CERT_FILE names.
#include "sdk/tls_policy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "run_coroutine.hpp"
#include "runtime/trace_capture.hpp"
#include "sdk/api_client.hpp"
#include "sdk/repo.hpp"
#include "sdk/rest_call.hpp"
#include "test_emulator.hpp"

namespace tolv::sdk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::run;

// A failing call gives up within a fraction of a second under this configuration, and with no
// randomization the waits do not vary from run to run.
RetryConfig short_retry() {
  RetryConfig c;
  c.initial_interval = 5ms;
  c.max_interval = 10ms;
  c.randomization_factor = 0;
  c.max_elapsed_time = 300ms;
  return c;
}

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    // The old value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned. A null result is kept as nullopt, so a variable that was unset is unset
    // again rather than left as an empty string.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Undoing goes from last to first: if one name was set twice, its second entry holds the value
    // of the first call, and only its first entry holds the value from before the object.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A directory with a fresh CA ("ca.pem") and a server certificate for 127.0.0.1 and localhost
// signed by it ("server.pem", "server.key"), made with the openssl tool.
struct ThrowAwayCa {
  fs::path dir;

  explicit ThrowAwayCa(const std::string& tag) {
    // The tag, process id and clock reading together keep directories apart, both between test
    // processes running at once and between several CAs in one process.
    dir = fs::temp_directory_path() /
          ("tolv-tls-" + tag + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // The three commands depend on each other: the CA must exist before it can sign, and the
    // request before it can be signed. `-nodes` leaves the keys unencrypted, so nothing asks for a
    // passphrase.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
       "ca.key -out ca.pem -days 1 -subj '/CN=tolv throw-away CA'");
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
       "-out server.csr -subj /CN=localhost");
    sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
       "server.pem -days 1 -extfile ext.cnf");
  }
  ~ThrowAwayCa() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void sh(const std::string& cmd) {
    // The `cd` happens in the child shell, so the relative file names land in `dir` while the
    // working directory of the test process stays as it was.
    const std::string full = "cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  std::string ca() const { return (dir / "ca.pem").string(); }
  std::string cert() const { return (dir / "server.pem").string(); }
  std::string key() const { return (dir / "server.key").string(); }
};

// ---- what the clients offer ----

struct Hello {
  // Sets drop the order and any duplicates of the offer, so comparisons are about what is offered
  // and not about preference.
  std::set<uint16_t> ciphers;
  std::set<uint16_t> groups;
  std::set<uint16_t> versions;
};

// A TLS server on loopback that records each ClientHello and then refuses the handshake.
class HelloServer {
 public:
  HelloServer() {
    // No certificate is loaded, and none is needed: the ClientHello callback ends each handshake
    // before the server would have to choose one.
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_client_hello_cb(ctx_, &HelloServer::on_hello, this);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then reads back the port that `url` hands out.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last because `serve` uses `ctx_` and `fd_` at once. A client that connects
    // before the first accept waits in the listen backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~HelloServer() {
    // The order matters: `serve` notices the flag after at most one 20 ms poll once it is idle,
    // and only after the join may the socket and context it uses be released.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The hellos seen so far.
  std::vector<Hello> hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    hellos_.clear();
  }

 private:
  static int on_hello(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<HelloServer*>(arg);
    Hello h;
    const unsigned char* p = nullptr;
    // Cipher ids are two bytes each, high byte first: the bytes 13 01 become 0x1301. The bound `i
    // + 1 < n` keeps the second byte of each pair inside the buffer.
    size_t n = SSL_client_hello_get0_ciphers(ssl, &p);
    for (size_t i = 0; i + 1 < n; i += 2)
      h.ciphers.insert(static_cast<uint16_t>(p[i] << 8 | p[i + 1]));
    // Extension 10 is supported_groups, whose list follows a two-byte length, hence the start at
    // 2. For 00 04 00 1D 00 17, n is 6 and the loop reads 0x001D at i = 2 and 0x0017 at i = 4.
    if (SSL_client_hello_get0_ext(ssl, 10, &p, &n) && n >= 2) {
      for (size_t i = 2; i + 1 < n; i += 2)
        h.groups.insert(static_cast<uint16_t>(p[i] << 8 | p[i + 1]));
    }
    // Extension 43 is supported_versions, with a one-byte length: 04 03 04 03 03 gives 0x0304 and
    // 0x0303. A client that does not offer TLS 1.3 may leave it out, and then the legacy version
    // field names its highest version.
    if (SSL_client_hello_get0_ext(ssl, 43, &p, &n) && n >= 1) {
      for (size_t i = 1; i + 1 < n; i += 2) {
        h.versions.insert(static_cast<uint16_t>(p[i] << 8 | p[i + 1]));
      }
    } else {
      h.versions.insert(static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(ssl)));
    }
    {
      // This runs on the server thread, inside SSL_accept. The hello is stored before the callback
      // returns and so before the alert goes out: a client call that failed on the refusal finds
      // its hello already in `hellos`.
      std::lock_guard lock(self->mu_);
      self->hellos_.push_back(std::move(h));
    }
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout lets the loop look at `stop_` even when no client ever connects; a blocking
      // accept would leave the destructor waiting in join.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      (void)SSL_accept(ssl);
      // SSL_set_fd does not hand over ownership of the socket, so freeing the SSL object leaves
      // `c` open and it is closed separately. The refused handshake also leaves entries in this
      // thread's error queue, which are cleared before the next connection.
      SSL_free(ssl);
      ERR_clear_error();
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards `hellos_`, which the server thread appends to while the test thread copies or clears
  // it.
  std::mutex mu_;
  std::vector<Hello> hellos_;
};

const std::set<uint16_t> kPolicyCiphers = {
    0x1301, 0x1302, 0x1303,  // TLS 1.3: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305
    0xC02B, 0xC02C, 0xCCA9,  // ECDHE-ECDSA with the same ciphers
    0xC02F, 0xC030, 0xCCA8,  // ECDHE-RSA with the same ciphers
};
const std::set<uint16_t> kPolicyGroups = {0x001D, 0x0017, 0x0018};  // X25519, P-256, P-384
const std::set<uint16_t> kPolicyVersions = {0x0304, 0x0303};
// OpenSSL clients may add this signalling value to the cipher list. It selects no cipher, so the
// tests remove it before comparing with the policy.
constexpr uint16_t kRenegotiationScsv = 0x00FF;

bool subset(const std::set<uint16_t>& a, const std::set<uint16_t>& b) {
  // std::includes takes the larger range first and needs both sorted, which std::set provides. An
  // empty `a` passes, which is why the gRPC checks also ask that ciphers and groups are not empty.
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

TEST(TlsPolicyTest, RestAndGrpcClientsOfferOnlyThePolicy) {
  ASSERT_TRUE(install_tls_policy().has_value());
  ThrowAwayCa ca("hello");
  ScopedEnv env;
  // An https `vcs_url` needs at least one loadable root for `create` to succeed. The CA did not
  // sign anything for this server, but the handshake ends before any certificate is checked.
  env.set("SSL_CERT_FILE", ca.ca());
  HelloServer server;

  ApiClientConfig config;
  config.base_url = server.url() + "/v1";
  config.api_key = base::SecretString("k");
  config.vcs_url = server.url();
  config.retry = short_retry();
  auto api = ApiClient::create(std::move(config));
  ASSERT_TRUE(api.has_value()) << api.error().to_string();

  // REST: the refused handshake is a transport failure, not retried.
  auto r = run(RepoClient(*api, "acme", "site").get());
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get_if<RestError::Client>(), nullptr);
  auto rest_hellos = server.hellos();
  // Exactly one hello shows that the REST call was not repeated after the refusal.
  ASSERT_EQ(rest_hellos.size(), 1u);
  Hello curl = rest_hellos[0];
  curl.ciphers.erase(kRenegotiationScsv);
  EXPECT_EQ(curl.ciphers, kPolicyCiphers);
  EXPECT_EQ(curl.groups, kPolicyGroups);
  EXPECT_TRUE(subset(curl.versions, kPolicyVersions));

  // gRPC: the channel's handshake.
  server.clear();
  VcsClient vcs(*api, api->api_key(), "repo-id", short_retry());
  auto ref = run(vcs.resolve_ref("refs/heads/main"));
  ASSERT_FALSE(ref.has_value());
  auto grpc_hellos = server.hellos();
  ASSERT_FALSE(grpc_hellos.empty());
  // The channel may attempt more than one connection, so each recorded hello is checked. Subsets
  // are enough here, since gRPC sets its own narrower cipher list, while libcurl has to offer the
  // policy's ciphers and groups in full.
  for (Hello h : grpc_hellos) {
    h.ciphers.erase(kRenegotiationScsv);
    EXPECT_FALSE(h.ciphers.empty());
    EXPECT_TRUE(subset(h.ciphers, kPolicyCiphers));
    EXPECT_FALSE(h.groups.empty());
    EXPECT_TRUE(subset(h.groups, kPolicyGroups));
    EXPECT_TRUE(subset(h.versions, kPolicyVersions));
  }
}

// The context's floor, security level and cipher list are the policy's.
void expect_policy(SSL_CTX* ctx) {
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
  // The protocol ids are the same two-byte numbers that a ClientHello carries, so `kPolicyCiphers`
  // serves both kinds of check. The context's list holds the TLS 1.3 suites together with the TLS
  // 1.2 ones.
  std::set<uint16_t> ids;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    ids.insert(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)));
  }
  EXPECT_EQ(ids, kPolicyCiphers);
}

TEST(TlsPolicyTest, NewContextsStartFromThePolicy) {
  ASSERT_TRUE(install_tls_policy().has_value());
  // Nothing is applied to this context, so what `expect_policy` finds comes from the process-wide
  // defaults alone.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  expect_policy(ctx);
  SSL_CTX_free(ctx);
}

TEST(TlsPolicyTest, AppliesToAContextItOwns) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  // Widen it first, as a library might, then apply.
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ALL");
  ASSERT_TRUE(apply_tls_policy(ctx).has_value());
  expect_policy(ctx);
  SSL_CTX_free(ctx);
}

// ---- round trip against the emulator over TLS ----

class TlsEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = std::make_unique<ThrowAwayCa>("emu");
    emu_ = test_support::Emulator::start({.tls_cert = ca_->cert(), .tls_key = ca_->key()});
    emu_->add_org("acme", {"k-acme"});
    site_ = emu_->add_repo({{"org", "acme"}, {"name", "site"}});
    ASSERT_TRUE(emu_->vcs_url().starts_with("https://"));
    ASSERT_TRUE(emu_->api_base_url().starts_with("https://"));
    // An empty directory to name in SSL_CERT_DIR, so that the machine's own certificates cannot
    // supply roots. It lies inside the CA's directory and is removed with it.
    empty_dir_ = ca_->dir / "no-certs";
    fs::create_directories(empty_dir_);
  }

  std::expected<ApiClient, ApiClientError> client() {
    ApiClientConfig config;
    config.base_url = emu_->api_base_url() + "/v1";
    config.api_key = base::SecretString("k-acme");
    config.vcs_url = emu_->vcs_url();
    config.retry = short_retry();
    return ApiClient::create(std::move(config));
  }

  // Members are destroyed in reverse order, so the emulator goes before the directory that holds
  // its certificate and key.
  std::unique_ptr<ThrowAwayCa> ca_;
  std::unique_ptr<test_support::Emulator> emu_;
  nlohmann::json site_;
  fs::path empty_dir_;
};

TEST_F(TlsEmulatorTest, HttpsAndGrpcRoundTripWithTheCaFromSslCertFile) {
  ScopedEnv env;
  env.set("SSL_CERT_FILE", ca_->ca());
  env.set("SSL_CERT_DIR", empty_dir_.string());
  auto api = client();
  ASSERT_TRUE(api.has_value()) << api.error().to_string();
  auto vcs = run(RepoClient(*api, "acme", "site").get());
  // One test covers both transports: `get` fetches the repository over HTTPS, and the client it
  // returns resolves the ref over gRPC.
  ASSERT_TRUE(vcs.has_value()) << vcs.error().to_string();
  EXPECT_EQ(vcs->repo_id(), site_["id"].get<std::string>());
  auto ref = run(vcs->resolve_ref("refs/heads/" + site_["default_bookmark"].get<std::string>()));
  ASSERT_TRUE(ref.has_value()) << ref.error().to_string();
  EXPECT_EQ(base::hex_encode(ref->target_oid().id()), site_["commit"].get<std::string>());
}

TEST_F(TlsEmulatorTest, AnotherCaFailsCleanlyWithoutRetryingTheHandshake) {
  // This CA loads without trouble, so `create` succeeds and the mismatch shows only when the
  // emulator's certificate is verified.
  ThrowAwayCa other("other");
  ScopedEnv env;
  env.set("SSL_CERT_FILE", other.ca());
  env.set("SSL_CERT_DIR", empty_dir_.string());
  auto capture = runtime::trace::global_capture();
  // The capture is process-wide, so events left by earlier tests are dropped before the search for
  // retry messages.
  capture->clear();
  auto api = client();
  ASSERT_TRUE(api.has_value()) << api.error().to_string();

  auto vcs = run(RepoClient(*api, "acme", "site").get());
  ASSERT_FALSE(vcs.has_value());
  const auto* general = vcs.error().get_if<RestError::Client>();
  ASSERT_NE(general, nullptr) << base::debug_string(vcs.error());
  const auto* transport = general->find<HttpTransportError>();
  ASSERT_NE(transport, nullptr);
  EXPECT_FALSE(transport->connect_or_timeout) << transport->message;
  EXPECT_TRUE(capture->events_with_message("retrying REST call after transient error").empty());
  // The request never reached the service.
  EXPECT_TRUE(emu_->request_log().empty());

  // The failed `get` returned no VCS client, so one is built directly with the id the emulator
  // gave, to put the gRPC handshake through the same mismatch.
  VcsClient direct(*api, api->api_key(), site_["id"].get<std::string>(), short_retry());
  auto ref = run(direct.resolve_ref("refs/heads/main"));
  ASSERT_FALSE(ref.has_value());
  EXPECT_EQ(ref.error().status().code(), GrpcCode::Unavailable);
  EXPECT_TRUE(emu_->request_log().empty());
}

TEST_F(TlsEmulatorTest, NoLoadableRootsRefuseAnHttpsVcsEndpoint) {
  ScopedEnv env;
  // The variable is set and not empty, so it replaces the default file even though the path does
  // not exist. With an empty directory beside it, `load_root_pems` finds no certificate.
  env.set("SSL_CERT_FILE", (empty_dir_ / "missing.pem").string());
  env.set("SSL_CERT_DIR", empty_dir_.string());
  auto api = client();
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().kind(), ApiClientError::Kind::Transport);
}

}  // namespace
}  // namespace tolv::sdk
