// Private working directories for local storage.
//
// The write log and the ephemeral store keep users' unsaved and ignored (often secret) files
// in directories of their own. A `PrivateDir` is such a directory, claimed for the life of one
// heap:
// - it is a real directory (never a symbolic link) owned by the effective user, mode 0700;
// - it is held open, and everything inside it is reached relative to that descriptor, so a
//   path swapped underneath cannot redirect a create or a removal;
// - it holds an exclusive advisory lock (flock) on the directory, so two file systems, in one
//   process or in two, never use, wipe or remove the same one, and no process's clean-up of
//   leftovers (`use_temp_base`) touches it, whatever its pid says.
//
// Claiming a location that is in use (locked by another live heap), not a directory, a symbolic
// link, or a directory that another user owns takes a per-instance directory beside it instead:
// the wanted name followed by "-{pid}-{n}" with a process-wide counter n.
//
// Thread-safety: a `PrivateDir` is immutable after `claim`; its descriptor may be used from any
// thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "storage/io_error.hpp"

namespace tolv::storage {

// Creates every missing component of `path` with mode 0700. Components that exist are left as
// they are (and followed, as the user configured them); the last one must end up a directory.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& path);

// As `create_private_dirs`, and the last component must then be a real directory (not a
// symbolic link) owned by the effective user. For a working directory that outlives its heaps
// (the ephemeral directory inside a disk cache, which holds the ephemeral heap's directory).
std::expected<void, IoError> create_owned_dir(const std::filesystem::path& path);

// Working directories drawn under a temporary base for one instance are named
// "{prefix}{pid}-..." with one of these prefixes.
inline constexpr const char* kTempWorkDirPrefixes[] = {"tolvfs-wal-", "tolvfs-ephemeral-"};

// Called before an instance draws its working directories under `base` (TMPDIR): the first
// time for a base in this process, starts removing there, on a thread of its own, the working
// directories that processes of this user left behind when they ended. A directory that anyone
// holds locked at any level (a live process, in whatever PID namespace) stays, as does every
// directory this process made. Never follows a symbolic link and reports nothing: what cannot
// be removed stays. Returns at once.
void use_temp_base(const std::filesystem::path& base);

// At process exit, once nothing of ours runs any more: stops the removals `use_temp_base`
// started (waiting for the entry at hand, not for the rest), then removes the working
// directories this process made (`PrivateDir::create_fresh`), by their exact names, with
// whatever they still hold (nothing of them can be used after the process).
void remove_own_work_dirs();

// Removes one working directory this process made, as `remove_own_work_dirs` does at exit: one
// that outlived its `PrivateDir` (a write log's kept files) goes now, with its lock. Anything
// else (a directory not made by this process, or still held) is left alone.
void remove_own_work_dir(const std::filesystem::path& path);

class PrivateDir {
 public:
  // Claims `wanted` (or a per-instance directory beside it, see above), creating missing
  // parents with mode 0700, and empties it: whatever a former user left in it is removed,
  // symbolic links inside are removed and never followed.
  static std::expected<PrivateDir, IoError> claim(const std::filesystem::path& wanted);

  // Makes a new directory at `first`, mode 0700 (creating missing parents as
  // `create_private_dirs` does), and locks it until the `PrivateDir` goes; the name is checked to
  // still lead to the directory locked, so nothing is put in one that another process's
  // clean-up took between its creation and the lock. Records it as made by this process. When
  // the name is taken (a planted link or directory) or was lost that way, tries the names
  // `redraw` gives, a few times.
  static std::expected<PrivateDir, IoError> create_fresh(
      const std::filesystem::path& first, const std::function<std::filesystem::path()>& redraw);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  // Removes the directory if it is empty (a stray file keeps it, silently), then releases the
  // lock; one made by `create_fresh` that stays keeps its lock until the process ends (and is
  // removed then).
  ~PrivateDir();

  // The directory in use: `wanted`, or the per-instance directory beside it.
  const std::filesystem::path& path() const { return path_; }
  // The open directory, for the *at() calls.
  int fd() const { return fd_; }

 private:
  PrivateDir(std::filesystem::path path, int fd, bool made = false)
      : path_(std::move(path)), fd_(fd), made_(made) {}
  void release();

  std::filesystem::path path_;
  int fd_ = -1;
  bool made_ = false;
};

}  // namespace tolv::storage
