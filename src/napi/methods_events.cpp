// Multiplayer event subscriptions.
#include "ll/tolv_fs.hpp"
#include "napi/methods.hpp"
#include "napi/mp_subscription.hpp"

namespace tolv::napi::methods {

namespace {
constexpr const char* kNoSession =
    "multiplayer events require an active multiplayer session \xe2\x80\x94 call editChange with "
    "multiplayer: true first";
}  // namespace

// Waits rather than spawns: block_on holds the calling thread until the receiver for the
// repository is there, so the subscription object or the thrown error is the direct outcome of the
// call.
napi_value mp_subscribe(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto binding = binding_runtime();
  if (!binding) throw std::move(binding.error());
  Instance& instance = call.instance();
  auto task = instance.file_system->mp_subscribe(instance.org, std::move(repo));
  auto receiver = runtime::block_on((*binding)->executor(), std::move(task));
  // The session is looked up before the listener is used.
  if (!receiver) throw NapiError::invalid_arg(kNoSession);
  // The receiver moves into the subscription; a second argument that is not a function throws in
  // there.
  return start_mp_subscription(call.env(), call.arg(1), std::move(*receiver),
                               (*binding)->executor());
}

}  // namespace tolv::napi::methods
