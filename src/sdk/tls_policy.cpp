// The TLS policy as OpenSSL configuration.
#include "sdk/tls_policy.hpp"

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>

namespace tolv::sdk {
namespace {

std::string openssl_error(std::string_view what) {
  std::string text(what);
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text.append(": ").append(buf);
  }
  return text;
}

// An OpenSSL configuration whose ssl module names the policy as "system_default".
std::string policy_config() {
  std::string conf;
  conf += "tolv_tls = tolv_tls_modules\n";
  conf += "[tolv_tls_modules]\nssl_conf = tolv_tls_ssl\n";
  conf += "[tolv_tls_ssl]\nsystem_default = tolv_tls_policy\n";
  conf += "[tolv_tls_policy]\n";
  conf += "MinProtocol = TLSv1.2\n";
  conf += "MaxProtocol = TLSv1.3\n";
  // Security level 2 (RSA and DH keys of 2048 bits, curves of 224 bits and up), which the
  // platform's own configuration sets and this one replaces.
  conf.append("CipherString = ").append(kTls12CipherList).append(":@SECLEVEL=2\n");
  conf.append("Ciphersuites = ").append(kTls13Ciphersuites).append("\n");
  conf.append("Groups = ").append(kKeyExchangeGroups).append("\n");
  return conf;
}

std::expected<void, std::string> install_once() {
  // OpenSSL's own configuration is loaded once per process; loading it now means a library
  // that triggers that load later cannot swap the policy out again.
  if (!OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr)) {
    return std::unexpected(openssl_error("initialising OpenSSL"));
  }
  std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new_ex(nullptr, nullptr), &NCONF_free);
  if (!conf) return std::unexpected(openssl_error("creating the TLS policy configuration"));
  const std::string text = policy_config();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  long error_line = 0;
  if (!bio || NCONF_load_bio(conf.get(), bio.get(), &error_line) <= 0) {
    return std::unexpected(openssl_error("reading the TLS policy configuration"));
  }
  if (CONF_modules_load(conf.get(), "tolv_tls", 0) <= 0) {
    return std::unexpected(openssl_error("loading the TLS policy"));
  }
  // Prove the settings take: a context made now must carry them.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_client_method()),
                                                          &SSL_CTX_free);
  if (!probe) return std::unexpected(openssl_error("creating a TLS context"));
  if (SSL_CTX_get_min_proto_version(probe.get()) != TLS1_2_VERSION) {
    return std::unexpected(std::string("the TLS policy was not applied to new contexts"));
  }
  return {};
}

// Installed while the program loads, before any client can make a TLS context.
[[maybe_unused]] const bool kInstalledAtLoad = install_tls_policy().has_value();

}  // namespace

std::expected<void, std::string> install_tls_policy() {
  static std::once_flag once;
  static std::expected<void, std::string> outcome;
  std::call_once(once, [] { outcome = install_once(); });
  return outcome;
}

std::expected<void, std::string> apply_tls_policy(SSL_CTX* ctx) {
  const std::string tls12(kTls12CipherList);
  const std::string tls13(kTls13Ciphersuites);
  const std::string groups(kKeyExchangeGroups);
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION)) {
    return std::unexpected(openssl_error("setting the TLS versions"));
  }
  SSL_CTX_set_security_level(ctx, 2);
  if (!SSL_CTX_set_cipher_list(ctx, tls12.c_str())) {
    return std::unexpected(openssl_error("setting the TLS 1.2 cipher suites"));
  }
  if (!SSL_CTX_set_ciphersuites(ctx, tls13.c_str())) {
    return std::unexpected(openssl_error("setting the TLS 1.3 cipher suites"));
  }
  if (!SSL_CTX_set1_groups_list(ctx, groups.c_str())) {
    return std::unexpected(openssl_error("setting the key-exchange groups"));
  }
  return {};
}

}  // namespace tolv::sdk
