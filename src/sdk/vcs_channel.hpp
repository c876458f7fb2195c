// The organisation's gRPC channel to the VCS endpoint.
//
// One channel per organisation, shared by every repository's client. It connects on its first
// call, sends gzip-compressed requests, never goes through an HTTP proxy (proxies are for the
// REST client), and trusts only the platform's root certificates for an "https" endpoint.
// gRPC's receive limit is set a little above the client's 4 MiB limit on one message: gRPC
// refuses a larger message itself, so it is never handed to the client, and the call wrapper
// (vcs_call.hpp) reports that refusal, like its own exact check below it, as OUT_OF_RANGE.
#pragma once

#include <grpcpp/channel.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/tls_roots.hpp"

namespace tolv::sdk {

// gRPC's limit on one received message: the client's 4 MiB and a margin of 64 KiB.
inline constexpr size_t kGrpcReceiveLimit = (size_t{4} << 20) + (size_t{64} << 10);

struct VcsEndpoint {
  std::string target;  // the gRPC target, "dns:///host:port" (or the "dns" URI as given)
  std::string host;    // as written in the URI (IPv6 in brackets)
  bool tls = false;    // the scheme was "https", in either case
};

struct ChannelError {
  enum class Kind { InvalidUri, Transport };
  Kind kind;
  std::string message;  // the URI parser's error kind, or what the TLS set-up refused
};

// Parses an absolute URI "scheme://host[:port][/path]". The path is not used; without a port,
// "https" means 443 and "http" 80, and any other scheme must name one. A "dns" URI is gRPC's
// target with a DNS server as its authority, "dns://resolver:port/host:port", taken as the
// target unchanged, without TLS.
std::expected<VcsEndpoint, ChannelError> parse_vcs_endpoint(std::string_view uri);

// The lazily connecting channel to `endpoint`. For TLS, `roots` are the only trust anchors;
// an empty set fails with Transport.
std::expected<std::shared_ptr<grpc::Channel>, ChannelError> make_vcs_channel(
    const VcsEndpoint& endpoint, const RootLocations& roots);

}  // namespace tolv::sdk
