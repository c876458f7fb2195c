// The platform's TLS root certificates, as every client of the service trusts them.
//
// SSL_CERT_FILE and SSL_CERT_DIR, when set, replace OpenSSL's compiled-in default file and
// directory (each independently), as OpenSSL itself does for its default verify paths. The gRPC
// library ships its own root bundle, which is not the platform's, so the gRPC channel gets the
// PEM text loaded here; libcurl gets the two locations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolv::sdk {

struct RootLocations {
  // A PEM bundle; absent when neither SSL_CERT_FILE nor OpenSSL names one.
  std::optional<std::filesystem::path> file;
  // A directory of PEM certificates (hashed names or not); absent likewise.
  std::optional<std::filesystem::path> dir;
};

// Where the platform's roots are, read from the environment now.
RootLocations platform_root_locations();

// Every certificate found at `where`, concatenated as PEM text (the bundle file first, then the
// hash-named files of the directory in name order, each certificate once). Unreadable files and
// non-certificate content are skipped. Empty when no certificate could be loaded.
std::string load_root_pems(const RootLocations& where);

}  // namespace tolv::sdk
