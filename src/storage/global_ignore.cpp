// The global ignore rules: candidate locations, reading the global file, compiling, and the
// built-in default text.
#include "storage/global_ignore.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/trace.hpp"

namespace tolv::storage {

namespace trace = runtime::trace;

// The two dashes in the JetBrains and VS Code comments are U+2014 EM DASH.
const std::string_view kDefaultTolvignore =
    R"(# Tolv ignore rules. Files matching these patterns are kept in local
# ephemeral storage: no blob upload, no tree mutation, no ref update.
# Edit this file to customize. Regenerate defaults with:
#   tolv dump-default-tolvignore > ~/.config/tolv/.tolvignore

# .tolvignore files are configuration, never themselves ignored.
!.tolvignore

# Vim swap, backup, undo
*.swp
*.swo
*.swn
*~
.*.sw[a-p]

# Emacs auto-save, lock, backup
\#*#
.\#*
*.elc
.emacs.desktop
.emacs.desktop.lock

# JetBrains — per-user workspace files only (project .idea/ is often committed)
*.iws
.idea/workspace.xml
.idea/tasks.xml
.idea/shelf/
.idea/httpRequests/

# VS Code — crash reports and ephemeral state
*.vsix
.vscode/.ropeproject/
.vscode-server/

# Sublime Text workspace files (project files are often committed)
*.sublime-workspace

# Zed editor
.zed/settings.local.json

# macOS metadata
.DS_Store
.AppleDouble
.LSOverride
._*
.Spotlight-V100
.Trashes
.fseventsd

# Windows metadata
Thumbs.db
ehthumbs.db
Desktop.ini
$RECYCLE.BIN/

# Linux
.Trash-*

# Direnv, nix-direnv
.direnv/

# Version control internals (nested repos)
.hg/

# Core dumps
core
core.[0-9]*
)";

namespace {

// Keeps an unset variable (nothing) apart from one set to the empty string. The value is copied
// because a later change to the environment may invalidate the pointer.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Looks up the home directory of the real user ID, and gives nothing on an error, a missing entry
// or an empty directory field.
std::optional<std::string> password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` answers -1 when there is no fixed limit, so the size is a starting guess and not a
  // bound.
  if (size <= 0) size = 4096;
  std::vector<char> buf(static_cast<size_t>(size));
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // `ERANGE` means that the entry didn't fit. The buffer doubles until it reaches 1 MiB, which
    // takes 8 rounds from 4096 bytes; a failure at that size ends in the return below.
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing entry isn't an error to `getpwuid_r`: it returns 0 and leaves `found` null, so
    // both must be checked.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    // `pw_dir` points into `buf`, which dies with this call, so the string must be copied out.
    return std::string(found->pw_dir);
  }
}

}  // namespace

ConfigEnvironment ConfigEnvironment::from_process() {
  // Passes the lookup as a function, not its result, so that the password database is read only
  // when `HOME` is unset or empty.
  return ConfigEnvironment{env_var("XDG_CONFIG_HOME"), env_var("HOME"), &password_database_home};
}

std::optional<std::filesystem::path> home_directory(const ConfigEnvironment& env) {
  if (env.home && !env.home->empty()) return std::filesystem::path(*env.home);
  if (env.password_home) {
    if (auto h = env.password_home(); h && !h->empty()) return std::filesystem::path(*h);
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> config_file_candidates(const ConfigEnvironment& env) {
  std::vector<std::filesystem::path> out;
  const std::optional<std::filesystem::path> home = home_directory(env);
  // Computed once, so that the password database is asked at most once.
  if (env.xdg_config_home && env.xdg_config_home->starts_with('/')) {
    // A relative or empty `XDG_CONFIG_HOME` fails the test for a leading slash and is treated as
    // unset.
    out.push_back(std::filesystem::path(*env.xdg_config_home) / "tolv" / "config.toml");
  } else if (home) {
    out.push_back(*home / ".config" / "tolv" / "config.toml");
  }
  if (home) out.push_back(*home / ".config" / "tolv" / "config.toml");
  out.emplace_back("/etc/tolv/config.toml");
  return out;
}

std::vector<std::filesystem::path> config_file_candidates() {
  return config_file_candidates(ConfigEnvironment::from_process());
}

// The first configuration file that exists decides the directory, whether or not a `.tolvignore`
// lies beside it. With `~/.config/tolv/config.toml` present, a `/etc/tolv/.tolvignore` is never
// considered. Any `stat` failure, including a denied permission, counts as absent.
std::optional<std::filesystem::path> global_ignore_path(
    std::span<const std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate.parent_path() / ".tolvignore";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> global_ignore_path() {
  const auto candidates = config_file_candidates();
  return global_ignore_path(candidates);
}

std::optional<std::string> read_ignore_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; a symbolic link to a regular
  // file is a legitimate global file, so links are followed and the type checked after.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor instead of the path, so that the file examined is the very one read
  // below, even if the path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, because a multi-byte character may be split between two reads of
  // 16384 bytes.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A malformed line costs just that rule: it is logged with its source, and the lines after it are
// still added.
void add_ignore_lines(IgnoreMatcherBuilder& builder, std::string_view text,
                      std::string_view source) {
  for (std::string_view line : split_ignore_lines(text)) {
    auto added = builder.add_line(line);
    if (!added) {
      trace::event(trace::Level::Warn, kIgnoreLogTarget, "skipping malformed .tolvignore rule",
                   {trace::field("source", source), trace::field("line", line),
                    trace::field("err", trace::debug(added.error()))});
    }
  }
}

// Gives null when the matcher can't be built, so callers must be ready for having no global rules.
std::shared_ptr<const IgnoreMatcher> compile_global_ignore(std::string_view text) {
  IgnoreMatcherBuilder builder{std::string(kIgnoreRoot)};
  add_ignore_lines(builder, text, "tolvignore");
  // Last, so that no global rule can ignore a ".tolvignore" (the last matching rule wins).
  add_ignore_lines(builder, "!.tolvignore\n", "tolvignore-guard");
  auto built = builder.build();
  if (!built) {
    trace::event(trace::Level::Warn, kIgnoreLogTarget,
                 "failed to compile global tolvignore; no rules active",
                 {trace::field("err", trace::debug(built.error()))});
    return nullptr;
  }
  return std::make_shared<const IgnoreMatcher>(std::move(*built));
}

// The built-in text serves only when no file could be read. An empty file counts as read: it
// replaces the defaults entirely, and `from_disk` is true.
GlobalIgnore load_global_ignore(std::span<const std::filesystem::path> candidates) {
  std::optional<std::string> text;
  if (auto path = global_ignore_path(candidates)) text = read_ignore_file(*path);
  GlobalIgnore out;
  out.from_disk = text.has_value();
  out.matcher = compile_global_ignore(text ? std::string_view(*text) : kDefaultTolvignore);
  // Without a matcher the count keeps its initial value, and the event below is still logged.
  if (out.matcher) out.rule_count = out.matcher->num_ignores() + out.matcher->num_whitelists();
  trace::event(
      trace::Level::Info, kIgnoreLogTarget, "compiled global tolvignore matcher",
      {trace::field("rule_count", out.rule_count), trace::field("from_disk", out.from_disk)});
  return out;
}

GlobalIgnore load_global_ignore() {
  const auto candidates = config_file_candidates();
  return load_global_ignore(candidates);
}

}  // namespace tolv::storage
