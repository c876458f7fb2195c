// The one TLS policy of every connection to the service (REST over libcurl, gRPC, and the
// multiplayer WebSocket client):
//   protocol      TLS 1.2 and 1.3 only
//   TLS 1.3       AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305
//   TLS 1.2       the six ECDHE suites with those ciphers (ECDSA and RSA certificates)
//   key exchange  X25519, P-256, P-384
//   keys          OpenSSL security level 2 (no RSA key below 2048 bits)
//
// `install_tls_policy` makes it OpenSSL's process-wide default (the "system_default" settings
// that every SSL_CTX starts from), so that a library which gives no hook to its TLS context
// (the gRPC channel, libcurl) negotiates within it. It runs once per process at load, before
// any client exists, and may be called again at no cost; it loads OpenSSL's own configuration
// first so that a later lazy load cannot replace the policy. A library that sets ciphers of its
// own on a context can only narrow them (gRPC offers a subset).
//
// `apply_tls_policy` sets the policy on one context directly, for code that owns its context
// (the WebSocket client) or that may have changed it after creation.
//
// Both are thread-safe. Nothing here touches certificates or verification: trust is
// tls_roots.hpp's business.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace tolv::sdk {

inline constexpr std::string_view kTls13Ciphersuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view kTls12CipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr std::string_view kKeyExchangeGroups = "X25519:P-256:P-384";

// Installs the policy process-wide (once); the error is OpenSSL's text. Later calls return the
// first call's outcome.
std::expected<void, std::string> install_tls_policy();

// Sets the policy on `ctx`.
std::expected<void, std::string> apply_tls_policy(SSL_CTX* ctx);

}  // namespace tolv::sdk
