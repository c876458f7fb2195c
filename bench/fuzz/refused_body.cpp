// The body of a refused session handshake, as a message quotes it. The body is the server's (or a
// proxy's) and may echo the request, session token included, in any escaping.
//
// Input: one byte that picks the token and whether the body's whole length is known, then the
// body. Properties: the quoting never fails and stays within its limit; the token never shows
// as it stands, nor in its percent-encoded form.
#include <string>

#include "data/session_address.hpp"
#include "fuzz_support.hpp"

namespace tolv::fuzz {
namespace {

const std::string kTokens[] = {
    "tOk3n/SECRET+a b&c<d>=",
    "q7SECRET/Xk+9zR2w==",
    "9f86d081884c7d659a2feaa0c55ad015",
    "SECRET-TOKEN",
};

}  // namespace

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (std::string& lit : string_literals("src/data/session_address_test.cpp")) {
    for (char pick : {'\0', '\1', '\2', '\3', '\4', '\5'}) out.push_back(pick + lit);
  }
  return out;
}

}  // namespace tolv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolv;
  using namespace tolv::fuzz;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string& token = kTokens[pick % std::size(kTokens)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<uint64_t> length =
      (pick & 0x10) != 0 ? std::nullopt : std::optional<uint64_t>(body.size() + (pick >> 5));
  const std::string shown = data::shown_refused_body(body, length, token);
  // Each body byte is written in at most a few characters, and the cut adds its note.
  check(shown.size() <= 8 * data::kShownBodyLimit + 64, "the quoted body stays within its limit");
  check(shown.find(token) == std::string::npos, "the token never shows as it stands");
  const std::string sent = data::session_url("", token).substr(std::string("?token=").size());
  check(sent.size() < 4 || shown.find(sent) == std::string::npos,
        "the token never shows as it was sent");
  return 0;
}
