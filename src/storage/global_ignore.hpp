// The global ignore rules: the last layer of every ignore decision, shared by all repositories
// of a file system.
//
// They come from the global ".tolvignore", which lies beside the first existing "config.toml"
// among three candidates (the configuration directory's "tolv" directory, "~/.config/tolv",
// "/etc/tolv"); when that file is missing, not a regular file, unreadable or not UTF-8, the
// built-in default rules serve instead. The content of "config.toml" is never read: only its
// existence decides where the global file is looked for. The rules are compiled once, with the
// guard "!.tolvignore" last, into a matcher rooted at "/tolv/", so that they act relative to
// the root of each repository.
//
// Nothing here fails: problems become log records (target "tolv_core::tolv_data") and the
// loading goes on. Loading reads the environment and the file system; the matcher it yields is
// immutable and may be queried from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "storage/ignore_matcher.hpp"

namespace tolv::storage {

// The target of the records of the ignore rules.
inline constexpr std::string_view kIgnoreLogTarget = "tolv_core::tolv_data";

// The root every ignore matcher is queried under: "/tolv/" followed by the repository path.
inline constexpr std::string_view kIgnoreRoot = "/tolv/";

// The built-in default rules: 1,148 bytes, 67 lines each ended by a line feed, 37 rules.
extern const std::string_view kDefaultTolvignore;

// What the candidate list is made from. `from_process()` reads it from the environment.
struct ConfigEnvironment {
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME, when set
  std::optional<std::string> home;             // HOME, when set
  // The home-directory field of the password-database entry of the real user id; asked only
  // when HOME is unset or empty. Nothing when the lookup fails, finds no entry or an empty
  // field.
  std::function<std::optional<std::string>()> password_home;

  static ConfigEnvironment from_process();
};

// HOME when set and non-empty, else the password database's home directory, else nothing.
std::optional<std::filesystem::path> home_directory(const ConfigEnvironment& env);

// The ordered candidates for "config.toml" (at most three; the first two may be the same path):
//   1. $XDG_CONFIG_HOME/tolv/config.toml when XDG_CONFIG_HOME is absolute, else
//      <home>/.config/tolv/config.toml, left out without a home directory;
//   2. <home>/.config/tolv/config.toml, left out without a home directory;
//   3. /etc/tolv/config.toml.
std::vector<std::filesystem::path> config_file_candidates(const ConfigEnvironment& env);
std::vector<std::filesystem::path> config_file_candidates();

// The ".tolvignore" beside the first candidate whose metadata can be read (following symbolic
// links; any kind of object counts), or nothing. The first existing candidate decides, whether
// or not a ".tolvignore" lies beside it.
std::optional<std::filesystem::path> global_ignore_path(
    std::span<const std::filesystem::path> candidates);
std::optional<std::filesystem::path> global_ignore_path();

// The whole file as text, or nothing when it cannot be read, is not a regular file (after
// following symbolic links: a FIFO or a device counts as missing) or is not valid UTF-8.
std::optional<std::string> read_ignore_file(const std::filesystem::path& path);

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
using base::is_valid_utf8;

// Offers every line of `text` (split_ignore_lines) to `builder`. A refused line is logged as
// WARN "skipping malformed .tolvignore rule" with `source`, `line` and `err`, and skipped.
void add_ignore_lines(IgnoreMatcherBuilder& builder, std::string_view text,
                      std::string_view source);

// Compiles the global rules: the lines of `text` (source "tolvignore"), then the guard
// "!.tolvignore" (source "tolvignore-guard"), rooted at "/tolv/". Nothing when building fails,
// which is logged as WARN "failed to compile global tolvignore; no rules active".
std::shared_ptr<const IgnoreMatcher> compile_global_ignore(std::string_view text);

// The result of the loading sequence.
struct GlobalIgnore {
  std::shared_ptr<const IgnoreMatcher> matcher;  // null: no global rule applies anywhere
  bool from_disk = false;                        // the text came from the global file
  uint64_t rule_count = 0;                       // ignore plus whitelist rules; 0 without matcher
};

// The loading sequence the data layer runs once: locate the global file among `candidates`,
// read it (or take the built-in text), compile, and write the INFO record "compiled global
// tolvignore matcher" with `rule_count` and `from_disk`.
GlobalIgnore load_global_ignore(std::span<const std::filesystem::path> candidates);
// The same with the candidates of the process's environment.
GlobalIgnore load_global_ignore();

}  // namespace tolv::storage
