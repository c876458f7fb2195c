// The local service emulator as a child process, for C++ tests that talk to a real service.
//
// `Emulator::start` runs `node emulator/main.js` on free loopback ports (optionally with TLS from
// a PEM certificate and key), reads the JSON line of endpoints it prints and keeps its standard
// input open; the destructor closes that pipe, on which the emulator exits, and reaps it (killing
// it if it has not gone within 5 s). The control API seeds organisations, repositories, changes
// and bookmarks, scripts faults per method and returns the request log (see emulator/README.md
// for the routes and bodies).
//
// Test support only: failures throw std::runtime_error, which GoogleTest reports as a failure of
// the test. Not thread-safe; use one Emulator per test or fixture.
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.hpp"

namespace tolv::test_support {

// The id an emulator record gives in hex ("commit", "tree", a blob's id).
inline base::CommitId commit_from_hex(std::string_view hex) {
  auto bytes = base::hex_decode(hex);
  if (!bytes) throw std::runtime_error("not a hex id: " + std::string(hex));
  auto id = base::CommitId::from_bytes(std::string_view(*bytes));
  if (!id) throw std::runtime_error("not a commit id: " + std::string(hex));
  return *id;
}

struct EmulatorOptions {
  std::string tls_cert;  // PEM file paths: TLS for gRPC and REST when both are given
  std::string tls_key;
  int page_size = 0;   // default page length of listings; 0 keeps the emulator's (2)
  int chunk_size = 0;  // GetBlob chunk size in bytes; 0 keeps the emulator's (64 KiB)
};

class Emulator {
 public:
  static std::unique_ptr<Emulator> start(const EmulatorOptions& options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // "127.0.0.1:PORT", for grpc::CreateChannel.
  const std::string& grpc_target() const { return grpc_target_; }
  // "http://127.0.0.1:PORT" or "https://…": the VCS URL of the file-system configuration.
  const std::string& vcs_url() const { return vcs_url_; }
  // The REST root without "/v1": the API base URL of the file-system configuration.
  const std::string& api_base_url() const { return api_base_url_; }
  const std::string& control_url() const { return control_url_; }
  pid_t pid() const { return pid_; }

  // One control call: `method` "GET", "POST" or "DELETE", `path` such as "/repos"; the JSON
  // answer. Throws on a status other than 200.
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json& body = nullptr);

  // Shorthands of the control API.
  void add_org(const std::string& name, const std::vector<std::string>& keys);
  // spec: {"org", "name", "files": {path: text | {content_base64, mode, symlink}}, …}; answers
  // the repository record plus "commit" (hex of the head change's commit) and "tree".
  nlohmann::json add_repo(const nlohmann::json& spec);
  // fault: {"method": "GetBlob", "code": 14, "times": 2, …} or a list of them.
  void add_fault(const nlohmann::json& fault);
  // Entries {seq, time, method, metadata, request, raw_hex, status}, oldest first.
  nlohmann::json request_log(std::string_view method = {});
  void reset();

 private:
  Emulator() = default;
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string grpc_target_;
  std::string vcs_url_;
  std::string api_base_url_;
  std::string control_url_;
};

}  // namespace tolv::test_support
