// Change methods of a repository of the instance's organisation.
#include "napi/methods.hpp"

namespace tolv::napi::methods {

napi_value new_change(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto bookmark = call.optional_string_arg(1);
  auto change_id = call.optional_string_arg(2);
  auto message = call.optional_string_arg(3);
  return not_implemented(call, "newChange", repo, bookmark, change_id, message);
}

napi_value edit_change(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto bookmark = call.optional_string_arg(1);
  auto change_id = call.optional_string_arg(2);
  auto multiplayer = call.optional_bool_arg(3);
  return not_implemented(call, "editChange", repo, bookmark, change_id, multiplayer);
}

napi_value current_change(MethodCall& call) {
  auto repo = call.string_arg(0);
  return not_implemented(call, "currentChange", repo);
}

napi_value list_changes(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto limit = call.optional_number_arg(1);
  return not_implemented(call, "listChanges", repo, limit);
}

}  // namespace tolv::napi::methods
