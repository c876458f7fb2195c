// The bodies of the methods of `TolvFileSystem`, one file per family:
//   methods_content.cpp     readText readBytes writeText writeBytes appendText appendBytes
//   methods_metadata.cpp    setMetadata getMetadata clearMetadata
//   methods_query.cpp       exists stat lstat readlink realpath
//   methods_listing.cpp     readdir readdirWithFileTypes resolvePath getAllPaths
//   methods_namespace.cpp   mkdir rm cp mv symlink link
//   methods_attributes.cpp  chmod utimes
//   methods_change.cpp      newChange editChange currentChange listChanges
//   methods_bookmark.cpp    createBookmark moveBookmark listBookmarks mpPeerCount
//   methods_events.cpp      mpSubscribe
// A body converts its arguments (MethodCall's conversions throw synchronously) and returns
// `call.spawn(operation, resolver)` for an asynchronous method, or its value for a synchronous
// one. The class table (tolv_file_system.cpp) fixes each method's name and argument count.
#pragma once

#include <napi.h>

#include <string_view>

#include "napi/method_call.hpp"

namespace tolv::napi::methods {

napi_value read_text(MethodCall& call);
napi_value read_bytes(MethodCall& call);
napi_value write_text(MethodCall& call);
napi_value write_bytes(MethodCall& call);
napi_value append_text(MethodCall& call);
napi_value append_bytes(MethodCall& call);

napi_value set_metadata(MethodCall& call);
napi_value get_metadata(MethodCall& call);
napi_value clear_metadata(MethodCall& call);

napi_value exists(MethodCall& call);
napi_value stat(MethodCall& call);
napi_value lstat(MethodCall& call);
napi_value readlink(MethodCall& call);
napi_value realpath(MethodCall& call);

napi_value readdir(MethodCall& call);
napi_value readdir_with_file_types(MethodCall& call);
napi_value resolve_path(MethodCall& call);
napi_value get_all_paths(MethodCall& call);

napi_value mkdir(MethodCall& call);
napi_value rm(MethodCall& call);
napi_value cp(MethodCall& call);
napi_value mv(MethodCall& call);
napi_value symlink(MethodCall& call);
napi_value link(MethodCall& call);

napi_value chmod(MethodCall& call);
napi_value utimes(MethodCall& call);

napi_value new_change(MethodCall& call);
napi_value edit_change(MethodCall& call);
napi_value current_change(MethodCall& call);
napi_value list_changes(MethodCall& call);

napi_value create_bookmark(MethodCall& call);
napi_value move_bookmark(MethodCall& call);
napi_value list_bookmarks(MethodCall& call);
napi_value mp_peer_count(MethodCall& call);

napi_value mp_subscribe(MethodCall& call);

}  // namespace tolv::napi::methods
