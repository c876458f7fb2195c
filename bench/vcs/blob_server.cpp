// vcs_blob_server: a VCSService that serves one blob (the 64 MiB of blob_content.hpp, made once
// in memory) as GetBlob streams of 64 KiB chunks, the emulator's chunking, so that vcs_bench
// measures the clients rather than the server. Every other method is left unimplemented.
//
// It listens on a free loopback port, prints the port on a line of its own, and serves until
// its standard input closes (the benchmark holds the other end, so it never outlives it).
//
//   vcs_blob_server <oid hex> [chunk bytes]
// The oid is the one it answers (any other is NOT_FOUND); chunks are 64 KiB unless given.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "blob_content.hpp"
#include "tolv/vcs/vcs.grpc.pb.h"

namespace {

class BlobService final : public tolv::vcs::VCSService::Service {
 public:
  BlobService(std::string oid, size_t chunk_size) : oid_(std::move(oid)) {
    const std::string content = tolv::bench::blob_content();
    for (size_t at = 0; at < content.size(); at += chunk_size) {
      auto& c = chunks_.emplace_back();
      c.set_data(content.substr(at, chunk_size));
    }
    chunks_.back().set_eof(true);
  }

  grpc::Status GetBlob(grpc::ServerContext*, const tolv::vcs::GetBlobRequest* req,
                       grpc::ServerWriter<tolv::vcs::BlobChunk>* writer) override {
    if (req->oid().id() != oid_) return {grpc::StatusCode::NOT_FOUND, "no such blob"};
    for (const auto& c : chunks_) {
      if (!writer->Write(c)) return {grpc::StatusCode::CANCELLED, "the reader went away"};
    }
    return grpc::Status::OK;
  }

 private:
  std::string oid_;
  std::vector<tolv::vcs::BlobChunk> chunks_;
};

std::string hex_decode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: vcs_blob_server <oid hex> [chunk bytes]\n");
    return 2;
  }
  const long chunk = argc > 2 ? std::atol(argv[2]) : long(tolv::bench::kChunkSize);
  if (chunk <= 0) {
    fprintf(stderr, "vcs_blob_server: the chunk size must be positive\n");
    return 2;
  }
  BlobService service(hex_decode(argv[1]), size_t(chunk));
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    fprintf(stderr, "vcs_blob_server: could not listen\n");
    return 1;
  }
  printf("%d\n", port);
  fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  server->Shutdown();
  return 0;
}
