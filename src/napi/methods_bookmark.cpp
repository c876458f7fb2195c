// Bookmark methods and the multiplayer peer count.
#include "napi/methods.hpp"

namespace tolv::napi::methods {

napi_value create_bookmark(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto name = call.string_arg(1);
  return not_implemented(call, "createBookmark", repo, name);
}

napi_value move_bookmark(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto name = call.string_arg(1);
  auto change_id = call.string_arg(2);
  return not_implemented(call, "moveBookmark", repo, name, change_id);
}

napi_value list_bookmarks(MethodCall& call) {
  auto repo = call.string_arg(0);
  return not_implemented(call, "listBookmarks", repo);
}

napi_value mp_peer_count(MethodCall& call) {
  auto repo = call.string_arg(0);
  return not_implemented(call, "mpPeerCount", repo);
}

}  // namespace tolv::napi::methods
