// The VCS client's throughput over loopback:
//  - cold reads of a 64 MiB blob (a new channel, so a new connection, per read) from
//    vcs_blob_server, a C++ server that is not the bottleneck, in alternating blocks against
//    two peers reading the same stream from the same server in the same run: a plain grpc++
//    generated stub (sync ClientReader) and a minimal @grpc/grpc-js client
//    (grpcjs_blob_read.js); goals: ours at least 1x the stub and at least 1 GB/s;
//  - unary GetCommit calls per second against the emulator, one at a time and with 64 in flight.
// Each figure is the median of its rounds. Run by hand: build-*/bench/vcs/vcs_bench [reads [peer]]
// (reads per peer and block, the first of which warms up and is not counted). Naming a peer
// (tolv, grpc++, or grpc++cb: the stub through gRPC's callback API, whose own polling threads
// our client avoids) reads with that one only and skips the rest, for profiling one client.
#include <fcntl.h>
#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <malloc.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "blob_content.hpp"
#include "run_coroutine.hpp"
#include "sdk/api_client.hpp"
#include "sdk/vcs_channel.hpp"
#include "sdk/vcs_client.hpp"
#include "test_emulator.hpp"
#include "tolv/vcs/vcs.grpc.pb.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tolv::bench::kBlobSize;
using tolv::sdk::ApiClient;
using tolv::sdk::VcsClient;
using tolv::test_support::run;

constexpr char kKey[] = "k-acme";
constexpr char kRepo[] = "bench";
// The server answers this oid only.
constexpr char kOid[] = "0123456789abcdef0123456789abcdef01234567";
// Blocks below this size are served from (and returned to) the heap.
constexpr int kHeapBlocks = 1 << 30;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double gb_per_s(double secs) { return double(kBlobSize) / 1e9 / secs; }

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

// vcs_blob_server as a child process: it serves until the pipe on its standard input closes.
class BlobServer {
 public:
  bool start() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string path = TOLV_VCS_BLOB_SERVER, oid = kOid;
    char* argv[] = {path.data(), oid.data(), nullptr};
    const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return false;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
    return port_ > 0;
  }
  ~BlobServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The arguments our channel sets (receive limit, compression, BDP probing, own subchannel
// pool), for the peers' channels.
grpc::ChannelArguments peer_channel_args() {
  grpc::ChannelArguments args;
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
              (1u << GRPC_COMPRESS_NONE) | (1u << GRPC_COMPRESS_GZIP));
  args.SetMaxReceiveMessageSize(static_cast<int>(tolv::sdk::kGrpcReceiveLimit));
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

tolv::vcs::GetBlobRequest blob_request(const std::string& oid_bytes) {
  tolv::vcs::GetBlobRequest req;
  req.set_repo_id(kRepo);
  req.mutable_oid()->set_id(oid_bytes);
  req.mutable_range();
  return req;
}

std::string joined(const std::vector<std::string>& parts, size_t size) {
  std::string out;
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    for (const auto& s : parts) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    }
    return size;
  });
  return out;
}

// The plain generated stub: a new channel per read with the arguments our channel sets, the
// chunks' strings moved out as they arrive and joined once at the end, which is what our client
// does with the received bytes. Its thread polls the connection itself (the sync API), so it
// reads and decodes every message on one thread.
std::string stub_read(const std::string& target, const std::string& oid_bytes) {
  auto stub = tolv::vcs::VCSService::NewStub(
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), peer_channel_args()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
  auto reader = stub->GetBlob(&ctx, blob_request(oid_bytes));
  std::vector<std::string> parts;
  size_t size = 0;
  tolv::vcs::BlobChunk chunk;
  while (reader->Read(&chunk)) {
    size += chunk.data().size();
    parts.push_back(std::move(*chunk.mutable_data()));
    if (chunk.eof()) break;
  }
  if (!reader->Finish().ok()) return {};
  return joined(parts, size);
}

// The stub's work through gRPC's callback API: messages arrive on gRPC's own threads, which, once
// a process has made a callback call, poll every connection it has. Not a peer of the
// comparison but a reference for profiling: what that API alone allows (our client uses
// completion queues of its own instead).
class CallbackRead final : public grpc::ClientReadReactor<tolv::vcs::BlobChunk> {
 public:
  std::string run(const std::string& target, const std::string& oid_bytes) {
    auto stub = tolv::vcs::VCSService::NewStub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), peer_channel_args()));
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
    const auto req = blob_request(oid_bytes);
    stub->async()->GetBlob(&ctx, &req, this);
    StartRead(&chunk_);
    StartCall();
    std::unique_lock lk(mu_);
    ended_.wait(lk, [&] { return done_; });
    return ok_ ? joined(parts_, size_) : std::string();
  }

 private:
  void OnReadDone(bool ok) override {
    if (!ok) return;
    size_ += chunk_.data().size();
    parts_.push_back(std::move(*chunk_.mutable_data()));
    StartRead(&chunk_);
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard lk(mu_);
    ok_ = s.ok();
    done_ = true;
    ended_.notify_all();
  }

  tolv::vcs::BlobChunk chunk_;
  std::vector<std::string> parts_;
  size_t size_ = 0;
  std::mutex mu_;
  std::condition_variable ended_;
  bool done_ = false;
  bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Every read ends in one fresh 64 MiB buffer, which glibc maps anew each time; on this kind of
  // virtual machine the first touch of fresh pages runs at about 0.17 GB/s and would be all that
  // is measured, for every peer alike. Large blocks therefore come from the heap and stay there,
  // here and (through glibc's environment tunables) in the grpc-js peer's node process.
  mallopt(M_MMAP_THRESHOLD, kHeapBlocks);
  mallopt(M_TRIM_THRESHOLD, kHeapBlocks);
  const int reads = std::max(2, argc > 1 ? std::atoi(argv[1]) : 5);
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty() && only != "tolv" && only != "grpc++" && only != "grpc++cb") {
    fprintf(stderr, "usage: vcs_bench [reads [tolv|grpc++|grpc++cb]]\n");
    return 2;
  }
  constexpr int kBlocks = 4;

  BlobServer server;
  if (!server.start()) {
    fprintf(stderr, "vcs_blob_server did not start\n");
    return 1;
  }
  const std::string content = tolv::bench::blob_content();
  const auto oid =
      *tolv::base::CommitId::from_bytes(std::string_view(*tolv::base::hex_decode(kOid)));
  const std::string oid_bytes(*tolv::base::hex_decode(kOid));
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());

  // Blocks alternate between the peers, so that a busy machine slows all alike. Every read
  // connects anew: ours takes a fresh ApiClient (channel), the stub a fresh channel, grpc-js a
  // fresh client. The first read of each peer in each block is left out (node's JIT, gRPC's
  // and the allocator's first use), the rest are counted.
  const std::string cmd = "MALLOC_MMAP_THRESHOLD_=" + std::to_string(kHeapBlocks) +
                          " MALLOC_TRIM_THRESHOLD_=" + std::to_string(kHeapBlocks) +
                          " node " TOLV_GRPCJS_BLOB_READ " " + host_port + " " + kRepo + " " +
                          kOid + " " + kKey + " " + std::to_string(reads);
  std::vector<double> ours, stub, js;
  auto timed = [&](std::vector<double>& into, const std::function<std::string()>& read_once) {
    for (int i = 0; i < reads; ++i) {
      const auto t0 = Clock::now();
      const std::string got = read_once();
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (got != content) return false;
      if (i > 0) into.push_back(gb_per_s(secs));
    }
    return true;
  };
  auto read_ours = [&] {
    // Creating the client makes no connection; the read does.
    auto api = *ApiClient::for_org(tolv::base::SecretString(kKey), "http://127.0.0.1:1",
                                   "http://" + host_port);
    VcsClient client(api, tolv::base::SecretString(kKey), kRepo, api.retry());
    auto r = run(client.get_blob(oid, 0, 0));
    return r ? std::move(*r) : std::string();
  };
  auto read_stub = [&] { return stub_read("dns:///" + host_port, oid_bytes); };
  if (!only.empty()) {
    std::vector<double> alone;
    const std::function<std::string()> read_once =
        only == "tolv"     ? std::function<std::string()>(read_ours)
        : only == "grpc++" ? std::function<std::string()>(read_stub)
                           : [&] { return CallbackRead().run("dns:///" + host_port, oid_bytes); };
    for (int block = 0; block < kBlocks; ++block) {
      if (!timed(alone, read_once)) {
        fprintf(stderr, "a blob read failed\n");
        return 1;
      }
    }
    printf("cold 64 MiB GetBlob, %s only: %.2f GB/s, median of %zu reads\n", only.c_str(),
           median(alone), alone.size());
    return 0;
  }
  for (int block = 0; block < kBlocks; ++block) {
    const bool ok_ours = timed(ours, read_ours);
    const bool ok_stub = timed(stub, read_stub);
    if (!ok_ours || !ok_stub) {
      fprintf(stderr, "a blob read failed (%s)\n", ok_ours ? "grpc++ stub" : "tolv");
      return 1;
    }
    const auto peer = nlohmann::json::parse(capture(cmd));
    for (size_t i = 0; i < peer.size(); ++i) {
      if (peer[i].at("bytes").get<size_t>() != kBlobSize) {
        fprintf(stderr, "grpc-js read the wrong size\n");
        return 1;
      }
      if (i > 0) js.push_back(gb_per_s(peer[i].at("secs").get<double>()));
    }
  }

  // Unary GetCommit rates against the emulator on one warm channel.
  auto emu = tolv::test_support::Emulator::start();
  emu->add_org("acme", {kKey});
  auto repo = emu->add_repo({{"org", "acme"}, {"name", kRepo}, {"files", {{"small.txt", "x"}}}});
  const std::string repo_id = repo.at("id");
  const auto head = *tolv::base::CommitId::from_bytes(
      std::string_view(*tolv::base::hex_decode(repo.at("commit").get<std::string>())));
  auto api =
      *ApiClient::for_org(tolv::base::SecretString(kKey), emu->api_base_url(), emu->vcs_url());
  auto rate = [&](int in_flight, int total) {
    asio::io_context io;
    VcsClient client(api, tolv::base::SecretString(kKey), repo_id, api.retry());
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

  const double a = median(ours), b = median(stub), c = median(js);
  printf("cold 64 MiB GetBlob from a C++ server, median of %zu reads each:\n", ours.size());
  printf("  tolv %.2f GB/s, grpc++ stub %.2f GB/s, @grpc/grpc-js %.2f GB/s\n", a, b, c);
  printf("  ratio tolv/grpc++ %.2f (goal >= 1), tolv/grpc-js %.2f; tolv goal >= 1 GB/s\n", a / b,
         a / c);
  printf("GetCommit (emulator): %.0f calls/s sequential, %.0f calls/s with 64 in flight\n",
         median(seq), median(par));
  return 0;
}
