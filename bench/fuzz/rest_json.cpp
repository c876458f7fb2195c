// JSON bodies of REST answers, as the client decodes them.
//
// Input: one byte that picks the call and the status, then the body. The body goes through the
// client's dispatch by status (`TypedRestResponse::from_http`) and on to the error the caller
// sees. Properties: every outcome has its texts and debug forms; an error body written out as
// compact JSON decodes again to the same text; a session token never shows in a debug form.
#include <string>

#include "base/debug_form.hpp"
#include "fuzz_support.hpp"
#include "sdk/rest_call.hpp"
#include "sdk/rest_types.hpp"

namespace tolv::fuzz {
namespace {

constexpr long kStatuses[] = {200, 200, 200, 200, 400, 401, 404, 409, 500, 503, 418};

template <class Response>
void decode(long status, std::string_view body) {
  sdk::HttpResponse http;
  http.status = status;
  http.body = std::string(body);
  auto typed = Response::from_http(http);
  if (!typed) {
    (void)typed.error().to_string();
    (void)typed.error().to_string_alternate();
    return;
  }
  auto result = std::move(*typed).into_error();
  if (!result) {
    (void)result.error().to_string();
    (void)result.error().to_string_alternate();
    return;
  }
  (void)base::debug_string(*result);
  (void)base::debug_string(*result, true);
}

void check_error_body(std::string_view body) {
  auto parsed = sdk::ErrorResponse::from_json(body);
  if (!parsed) return;
  const std::string compact = parsed->to_compact_json();
  auto again = sdk::ErrorResponse::from_json(compact);
  check(again.has_value(), "a compact error body decodes");
  check(again->to_compact_json() == compact, "a compact error body is written the same again");
}

void check_token_hidden(std::string_view body) {
  auto mp = sdk::Mp200Response::from_json(body);
  if (!mp) return;
  const std::string token(mp->token.expose());
  if (token.size() < 8) return;
  // A token may read like the rest of the debug form; only a text that the form of another
  // token lacks is the token shown.
  auto shown = [](const sdk::Mp200Response& r) {
    return base::debug_string(r) + base::debug_string(r, true);
  };
  sdk::Mp200Response other;
  other.session_uri = mp->session_uri;
  other.token = base::SecretString(std::string(token.size(), '\x01'));
  if (shown(other).find(token) != std::string::npos) return;
  check(shown(*mp).find(token) == std::string::npos, "the session token never shows");
}

}  // namespace

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const char* file : {"src/sdk/rest_types_test.cpp", "src/sdk/rest_client_test.cpp"}) {
    for (std::string& lit : string_literals(file)) {
      if (lit.empty() || (lit[0] != '{' && lit[0] != '[' && lit[0] != '"')) continue;
      // Each literal as the answer of each kind of call.
      for (char pick : {'\0', '\1', '\2', '\3', '\x10'}) out.push_back(pick + lit);
    }
  }
  return out;
}

}  // namespace tolv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolv;
  using namespace tolv::fuzz;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const long status = kStatuses[(pick >> 2) % std::size(kStatuses)];
  switch (pick & 3) {
    case 0:
      decode<sdk::GetRepoResponse>(status, body);
      break;
    case 1:
      decode<sdk::ListReposResponse>(status, body);
      break;
    case 2:
      decode<sdk::CreateMpSessionResponse>(status, body);
      check_token_hidden(body);
      break;
    default:
      check_error_body(body);
  }
  return 0;
}
