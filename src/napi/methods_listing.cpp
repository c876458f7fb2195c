// Directory listings and the two synchronous path methods.
#include "ll/tolv_fs.hpp"
#include "napi/methods.hpp"

namespace tolv::napi::methods {

namespace {

// Handed to spawn by readdir as the step that turns the native result into a JavaScript value. The
// array keeps the order of the vector, and an empty listing gives an empty array.
napi_value resolve_names(napi_env env, std::vector<std::string>& names) {
  napi_value array = nullptr;
  js::check(env, napi_create_array_with_length(env, names.size(), &array),
            "failed to create an array");
  for (size_t i = 0; i < names.size(); ++i) {
    js::check(
        env, napi_set_element(env, array, static_cast<uint32_t>(i), js::make_string(env, names[i])),
        "failed to fill an array");
  }
  return array;
}

napi_value resolve_dirents(napi_env env, std::vector<ll::ListedName>& entries) {
  napi_value array = nullptr;
  js::check(env, napi_create_array_with_length(env, entries.size(), &array),
            "failed to create an array");
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The three flags are plain booleans computed here, not methods. They come from one kind, so
    // at most one is true, and a kind outside these three would leave them all false.
    napi_value dirent =
        js::ObjectBuilder(env)
            .set("name", js::make_string(env, e.name))
            .set("isFile", js::make_bool(env, e.kind == ll::InodeType::File))
            .set("isDirectory", js::make_bool(env, e.kind == ll::InodeType::Directory))
            .set("isSymbolicLink", js::make_bool(env, e.kind == ll::InodeType::Symlink))
            .build();
    js::check(env, napi_set_element(env, array, static_cast<uint32_t>(i), dirent),
              "failed to fill an array");
  }
  return array;
}

}  // namespace

napi_value readdir(MethodCall& call) {
  auto path = call.string_arg(0);
  using Names = std::vector<std::string>;
  // The path is converted before the spawn and moved into the closure, so the coroutine does not
  // reach back into the call for it. A failed listing is returned as an error value, not thrown.
  return call.spawn<Names>(
      [path = std::move(path)](TaskContext ctx) -> asio::awaitable<NapiResult<Names>> {
        auto task = ctx.file_system->readdir_names(path);
        auto names = co_await ctx.in_span(std::move(task));
        if (!names) co_return std::unexpected(to_napi_error(names.error()));
        co_return std::move(*names);
      },
      resolve_names);
}

napi_value readdir_with_file_types(MethodCall& call) {
  auto path = call.string_arg(0);
  using Entries = std::vector<ll::ListedName>;
  // Same course as readdir, but the entries keep their kind, which resolve_dirents needs for its
  // flags.
  return call.spawn<Entries>(
      [path = std::move(path)](TaskContext ctx) -> asio::awaitable<NapiResult<Entries>> {
        auto task = ctx.file_system->readdir(path);
        auto entries = co_await ctx.in_span(std::move(task));
        if (!entries) co_return std::unexpected(to_napi_error(entries.error()));
        co_return std::move(*entries);
      },
      resolve_dirents);
}

napi_value resolve_path(MethodCall& call) {
  auto cwd = call.string_arg(0);
  auto path = call.string_arg(1);
  // Lexical only: nothing is looked up, and ".." at the root stays there.
  std::string joined;
  // An absolute path replaces cwd altogether. An empty path is not absolute and takes the other
  // branch, so it resolves to cwd itself.
  if (!path.empty() && path.front() == '/') {
    joined = std::move(path);
  } else {
    joined = std::move(cwd);
    // One separator is added only where cwd lacks it: "/a" and "b" join as "/a/b", and so do "/a/"
    // and "b". An empty cwd adds none.
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined += path;
  }
  auto components = ll::tolv_fs::normalize_path(joined);
  if (!components) throw to_napi_error(components.error());
  // The result is absolute even if both arguments were relative, and no components at all give
  // "/". Separators go only between components: "a" and "c" become "/a/c", with no slash at the
  // end.
  std::string out = "/";
  for (size_t i = 0; i < components->size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append((*components)[i]);
  }
  return js::make_string(call.env(), out);
}

napi_value get_all_paths(MethodCall& call) {
  napi_value array = nullptr;
  js::check(call.env(), napi_create_array(call.env(), &array), "failed to create an array");
  return array;
}

}  // namespace tolv::napi::methods
