// Session URLs and the shown form of session URIs.
#include "data/session_address.hpp"

#include <cctype>
#include <utility>

namespace tolv::data {

namespace {

// Where the authority of `uri` starts and ends (after "scheme://", up to the first "/", "?" or
// "#"); npos for both when the URI has no "://".
std::pair<size_t, size_t> authority_of(std::string_view uri) {
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
  const size_t start = scheme_end + 3;
  const size_t end = uri.find_first_of("/?#", start);
  return {start, end == std::string_view::npos ? uri.size() : end};
}

}  // namespace

std::string session_url(std::string_view session_uri, std::string_view token) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t hash = session_uri.find('#');
  const std::string_view before = session_uri.substr(0, hash);
  std::string url(before);
  url += before.find('?') == std::string_view::npos ? "?token=" : "&token=";
  for (char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  if (hash != std::string_view::npos) url.append(session_uri.substr(hash));
  return url;
}

std::string shown_session_uri(std::string_view session_uri) {
  const auto [start, end] = authority_of(session_uri);
  if (start == std::string_view::npos) return std::string(session_uri);
  const size_t at = session_uri.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(session_uri);
  std::string shown(session_uri.substr(0, start));
  shown.append(session_uri.substr(start + at + 1));
  return shown;
}

}  // namespace tolv::data
