// The VCS client's throughput against the local emulator over loopback:
//  - cold reads of a 64 MiB blob (a new channel, so a new connection, per read), measured
//    against a minimal @grpc/grpc-js client reading the same stream from the same emulator in
//    the same run; the ratio is ours over theirs in MiB/s (goal: at least 0.9);
//  - unary GetCommit calls per second, one at a time and with 64 in flight.
// Each figure is the median of its rounds. Run by hand: build-*/bench/vcs/vcs_bench [reads].
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <stdio.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "run_coroutine.hpp"
#include "sdk/api_client.hpp"
#include "sdk/sp_listings.hpp"
#include "sdk/vcs_client.hpp"
#include "test_emulator.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tolv::sdk::ApiClient;
using tolv::sdk::VcsClient;

using tolv::test_support::run;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += k[n >> 18];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += k[n & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += k[n >> 18];
    out += k[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += k[n >> 18];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 5;
  constexpr size_t kBlob = size_t{64} << 20;

  auto emu = tolv::test_support::Emulator::start();
  emu->add_org("acme", {"k-acme"});
  std::string content(kBlob, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;  // incompressible bytes
  for (size_t i = 0; i < kBlob; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&content[i], &x, std::min<size_t>(8, kBlob - i));
  }
  auto repo = emu->add_repo(
      {{"org", "acme"},
       {"name", "bench"},
       {"files", {{"big.bin", {{"content_base64", base64(content)}}}, {"small.txt", "x"}}}});
  const std::string repo_id = repo.at("id");
  const auto tree = *tolv::base::CommitId::from_bytes(
      std::string_view(*tolv::base::hex_decode(repo.at("tree").get<std::string>())));
  const auto head = *tolv::base::CommitId::from_bytes(
      std::string_view(*tolv::base::hex_decode(repo.at("commit").get<std::string>())));

  auto make_api = [&] {
    return *ApiClient::for_org(tolv::base::SecretString("k-acme"), emu->api_base_url(),
                               emu->vcs_url());
  };
  auto api = make_api();
  VcsClient probe(api, tolv::base::SecretString("k-acme"), repo_id, api.retry());
  auto entries = run(tolv::sdk::sp_list_tree(probe, tree));
  if (!entries) {
    fprintf(stderr, "listing failed\n");
    return 1;
  }
  tolv::base::CommitId blob;
  for (const auto& e : *entries) {
    if (e.name == "big.bin") blob = std::get<tolv::sdk::TreeEntryRecord::Blob>(e.object).oid;
  }

  // Blocks alternate between the two clients, so that a busy machine slows both alike. Each of
  // our reads takes a fresh ApiClient (channel), each of theirs a fresh client: every read
  // connects anew. Their reads of one block share one node process, so its JIT is warm after
  // the first read, as our compiled code always is; the medians leave the first reads out.
  const std::string cmd = "node " TOLV_GRPCJS_BLOB_READ " " + emu->grpc_target() + " " + repo_id +
                          " " + blob.to_string() + " k-acme " + std::to_string(reads);
  std::vector<double> ours, theirs;
  for (int block = 0; block < 2; ++block) {
    const auto peer = nlohmann::json::parse(capture(cmd));
    for (const auto& p : peer) {
      if (p.at("bytes").get<size_t>() != kBlob) {
        fprintf(stderr, "grpc-js read the wrong size\n");
        return 1;
      }
      theirs.push_back(double(kBlob) / (1 << 20) / p.at("secs").get<double>());
    }
    for (int i = 0; i < reads; ++i) {
      auto cold = make_api();
      VcsClient client(cold, tolv::base::SecretString("k-acme"), repo_id, cold.retry());
      const auto t0 = Clock::now();
      auto r = run(client.get_blob(blob, 0, 0));
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r || r->size() != kBlob || *r != content) {
        fprintf(stderr, "blob read failed\n");
        return 1;
      }
      ours.push_back(double(kBlob) / (1 << 20) / secs);
    }
  }

  // Unary GetCommit rates on one warm channel.
  auto rate = [&](int in_flight, int total) {
    asio::io_context io;
    VcsClient client(api, tolv::base::SecretString("k-acme"), repo_id, api.retry());
    int left = total;
    bool failed = false;
    const auto t0 = Clock::now();
    for (int w = 0; w < in_flight; ++w) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            while (left > 0) {
              --left;
              auto r = co_await client.get_commit(head);
              failed |= !r;
            }
          },
          asio::detached);
    }
    io.run();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) fprintf(stderr, "a GetCommit call failed\n");
    return total / secs;
  };
  rate(1, 200);  // warm the connection
  std::vector<double> seq, par;
  for (int i = 0; i < 3; ++i) {
    seq.push_back(rate(1, 2000));
    par.push_back(rate(64, 10000));
  }

  const double a = median(ours), b = median(theirs);
  printf(
      "cold 64 MiB GetBlob: tolv %.1f MiB/s, @grpc/grpc-js %.1f MiB/s, ratio %.2f (goal >= 0.9)\n",
      a, b, a / b);
  printf("GetCommit: %.0f calls/s sequential, %.0f calls/s with 64 in flight\n", median(seq),
         median(par));
  return 0;
}
