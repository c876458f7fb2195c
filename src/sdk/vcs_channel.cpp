// Channel construction: URI parsing with libcurl's URL API, channel arguments, credentials.
#include "sdk/vcs_channel.hpp"

#include <curl/curl.h>
#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/text.hpp"

namespace tolv::sdk {
namespace {

struct UrlPart {
  std::string text;
  CURLUcode rc = CURLUE_OK;
};

UrlPart url_part(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  UrlPart r;
  r.rc = curl_url_get(u, part, &p, 0);
  if (r.rc == CURLUE_OK && p) r.text = p;
  curl_free(p);
  return r;
}

ChannelError invalid(CURLUcode rc) {
  return {ChannelError::Kind::InvalidUri, curl_url_strerror(rc)};
}

}  // namespace

std::expected<VcsEndpoint, ChannelError> parse_vcs_endpoint(std::string_view uri) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::unexpected(ChannelError{ChannelError::Kind::InvalidUri, "out of memory"});
  std::string text(uri);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(invalid(rc));
  }
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (scheme.rc != CURLUE_OK) return std::unexpected(invalid(scheme.rc));
  if (host.rc != CURLUE_OK) return std::unexpected(invalid(host.rc));
  if (host.text.empty()) return std::unexpected(invalid(CURLUE_NO_HOST));
  VcsEndpoint e;
  if (base::ascii_iequals(scheme.text, "dns")) {
    // "dns://resolver:port/host:port": gRPC's own target form naming the DNS server that
    // resolves the host, used as written (plain text). Tests reach the emulator this way under
    // a host name that only their own DNS server knows.
    auto path = url_part(u.get(), CURLUPART_PATH);
    if (path.rc != CURLUE_OK) return std::unexpected(invalid(path.rc));
    if (path.text.size() <= 1) return std::unexpected(invalid(CURLUE_NO_HOST));
    const std::string name = path.text.substr(1);
    e.host = name.substr(0, name.rfind(':'));
    e.target = text;
    return e;
  }
  auto port = url_part(u.get(), CURLUPART_PORT);
  e.tls = base::ascii_iequals(scheme.text, "https");
  if (port.rc != CURLUE_OK) {
    if (e.tls) {
      port.text = "443";
    } else if (base::ascii_iequals(scheme.text, "http")) {
      port.text = "80";
    } else {
      return std::unexpected(invalid(port.rc));
    }
  }
  e.host = host.text;
  e.target = "dns:///" + host.text + ":" + port.text;
  return e;
}

std::expected<std::shared_ptr<grpc::Channel>, ChannelError> make_vcs_channel(
    const VcsEndpoint& endpoint, const RootLocations& roots) {
  grpc::ChannelArguments args;
  // Requests go out gzip-compressed; gzip answers are accepted.
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
              (1u << GRPC_COMPRESS_NONE) | (1u << GRPC_COMPRESS_GZIP));
  // gRPC refuses a message over this limit (RESOURCE_EXHAUSTED, which the call wrapper turns
  // into OUT_OF_RANGE); the client checks the exact 4 MiB below it itself.
  args.SetMaxReceiveMessageSize(static_cast<int>(kGrpcReceiveLimit));
  args.SetMaxSendMessageSize(-1);
  // Proxy settings from the environment are the REST client's alone.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Adaptive HTTP/2 flow control (BDP probing), explicitly.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 1);
  // Connections belong to this channel alone: channels of other organisations (or of a file
  // system being dropped) never share, or race over, one connection from the process-wide pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (endpoint.tls) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = load_root_pems(roots);
    if (opts.pem_root_certs.empty()) {
      return std::unexpected(ChannelError{ChannelError::Kind::Transport,
                                          "no root certificate could be loaded from the platform"});
    }
    creds = grpc::SslCredentials(opts);
    if (!creds) {
      return std::unexpected(
          ChannelError{ChannelError::Kind::Transport, "the TLS settings were refused"});
    }
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // Creating a channel does not connect: the first call does.
  auto channel = grpc::CreateCustomChannel(endpoint.target, creds, args);
  if (!channel) {
    return std::unexpected(
        ChannelError{ChannelError::Kind::Transport, "the channel could not be created"});
  }
  return channel;
}

}  // namespace tolv::sdk
