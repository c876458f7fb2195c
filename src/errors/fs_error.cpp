// Texts of the path API's errors.
#include "errors/fs_error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "errors/overloaded.hpp"

namespace tolv::errors {

// Builds the message by visiting the held alternative with one lambda per type. The path API's own
// causes are worded here, with paths passed through `quoted_path` first, while an `LlError` or a
// `Fault` supplies its own text and nothing is put around it.
std::string FsError::to_string() const {
  using base::quoted_path;
  // There is no catch-all lambda, so an alternative that no lambda accepts fails to compile.
  // `std::visit` also needs one common return type, here `std::string`. A `NameTooLong` of 300 and
  // 255 reads "name too long: 300 > 255".
  return std::visit(
      Overloaded{
          [](const InvalidPath& e) {
            return "invalid path " + quoted_path(e.path) + ": " + e.reason;
          },
          [](const NonUtf8& e) { return "path contains non-UTF-8: " + quoted_path(e.path); },
          [](const NotFound& e) {
            std::string text = "path not found: " + quoted_path(e.path);
            // An empty `why` adds nothing, so no bare "()" trails the path.
            if (!e.why.empty()) text += " (" + e.why + ")";
            return text;
          },
          [](const AlreadyExists& e) { return "path already exists: " + quoted_path(e.path); },
          [](const IsDirectory& e) { return "path is a directory: " + quoted_path(e.path); },
          [](const NotDirectory& e) { return "path is not a directory: " + quoted_path(e.path); },
          [](const SymlinkLoop& e) { return "symlink loop resolving " + quoted_path(e.path); },
          [](const InvalidArgument& e) { return "invalid argument: " + e.message; },
          [](const NameTooLong& e) { return fmt::format("name too long: {} > {}", e.len, e.max); },
          [](const Unsupported& e) { return "'" + e.what + "' is not supported"; },
          [](const LlError& e) { return e.to_string(); },
          [](const base::Fault& f) { return f.to_string(); },
      },
      v_);
}

}  // namespace tolv::errors
