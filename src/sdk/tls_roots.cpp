// Loading the platform's root certificates with OpenSSL.
#include "sdk/tls_roots.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

namespace tolv::sdk {
namespace {

std::optional<std::filesystem::path> env_or(const char* name, const char* fallback) {
  if (const char* v = std::getenv(name); v && *v) return std::filesystem::path(v);
  if (fallback && *fallback) return std::filesystem::path(fallback);
  return std::nullopt;
}

// OpenSSL looks certificates up in a directory by subject hash: only "hhhhhhhh.N" names count.
bool is_hash_name(const std::string& name) {
  auto dot = name.find('.');
  if (dot != 8 || dot + 1 >= name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i < 8 && !std::isxdigit(static_cast<unsigned char>(c))) return false;
    if (i > 8 && !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Appends every PEM certificate of `path` to `out`, re-encoded, so stray text between blocks
// (comments, private keys) never reaches the TLS library. `seen` holds the DER form of the
// certificates already taken: the platform's bundle and directory usually hold the same ones.
void append_certs_of(const std::filesystem::path& path, std::set<std::string>& seen,
                     std::string& out) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!in) return;
  for (;;) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) break;
    unsigned char* der = nullptr;
    int der_len = i2d_X509(cert.get(), &der);
    if (der_len <= 0) continue;
    bool fresh = seen.emplace(reinterpret_cast<char*>(der), static_cast<size_t>(der_len)).second;
    OPENSSL_free(der);
    if (!fresh) continue;
    std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), &BIO_free);
    if (!mem || PEM_write_bio_X509(mem.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    long n = BIO_get_mem_data(mem.get(), &data);
    if (n > 0) out.append(data, static_cast<size_t>(n));
  }
}

}  // namespace

RootLocations platform_root_locations() {
  return RootLocations{
      .file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
      .dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()),
  };
}

std::string load_root_pems(const RootLocations& where) {
  std::string out;
  std::set<std::string> seen;
  std::error_code ec;
  if (where.file && std::filesystem::is_regular_file(*where.file, ec)) {
    append_certs_of(*where.file, seen, out);
  }
  if (where.dir && std::filesystem::is_directory(*where.dir, ec)) {
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(*where.dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (is_hash_name(it->path().filename().string()) && it->is_regular_file(ec)) {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) append_certs_of(f, seen, out);
  }
  return out;
}

}  // namespace tolv::sdk
