// Walking and removing a directory tree through descriptors, for working directories.
//
// The walk is iterative and reaches every entry relative to its parent's descriptor
// (openat/unlinkat), so its time is linear in the entries it visits, however deep the tree is:
// no path is ever rebuilt or resolved from the top. It holds at most a bounded number of
// descriptors: an ancestor whose descriptor was closed on the way down is opened again through
// ".." on the way up, and must then be the very directory it left (device and inode), else the
// walk stops. It never follows a symbolic link.
//
// A directory is "locked" when someone holds an advisory lock (flock) on it: every working
// directory of a live instance is, for its whole life, so a tree with a lock anywhere in it
// belongs to someone alive.
//
// Thread-safety: the functions keep no state; a walk may run on any thread.
#pragma once

#include <atomic>

namespace tolv::storage {

enum class TreeWalk {
  kDone,     // the whole tree was visited (and removed, where asked)
  kLocked,   // a directory below the top is locked by someone: the walk stopped there
  kStopped,  // `stop` was set: the walk stopped between two entries
  kFailed,   // the tree changed under the walk in a way it cannot follow
};

struct TreeWalkOptions {
  // Stop at the first directory below the top that someone holds locked (the top is the
  // caller's to lock).
  bool stop_at_locks = true;
  // Remove every entry below the top (each directory once it is empty). Entries that cannot be
  // removed stay, silently.
  bool remove = false;
  // Checked between entries; may be null.
  const std::atomic<bool>* stop = nullptr;
};

// Walks everything below the open directory `top` (which stays open and is not removed).
TreeWalk walk_tree(int top, const TreeWalkOptions& options);

}  // namespace tolv::storage
