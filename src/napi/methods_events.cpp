// Multiplayer event subscriptions.
#include "napi/methods.hpp"

namespace tolv::napi::methods {

namespace {
constexpr const char* kNoSession =
    "multiplayer events require an active multiplayer session \xe2\x80\x94 call editChange with "
    "multiplayer: true first";
}  // namespace

napi_value mp_subscribe(MethodCall& call) {
  [[maybe_unused]] auto repo = call.string_arg(0);
  // Without a file system there is no session to listen to.
  throw NapiError::invalid_arg(kNoSession);
}

}  // namespace tolv::napi::methods
