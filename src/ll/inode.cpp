// The small helpers of the inode records.
#include "ll/inode.hpp"

namespace tolv::ll {

// Derives permission bits, child paths and backing objects from the values given, changing none of
// them; git modes are compared as decimal numbers, so 100644 takes the default and gives octal
// 0644.
uint16_t perm_from_git_mode(uint32_t mode) {
  switch (mode) {
    case 40000:
    case 100755:
    case 160000:
      return 0755;
    case 120000:
      return 0777;
    default:
      return 0644;
  }
}

std::string RepoLocation::child_path(std::string_view name) const {
  // Without this case a name in the root would get a leading slash, "/a" instead of "a".
  if (path.empty()) return std::string(name);
  std::string out;
  out.reserve(path.size() + 1 + name.size());
  out.append(path).push_back('/');
  out.append(name);
  return out;
}

std::optional<base::CommitId> InodeBacking::tree_id() const {
  const TreeRef* target = nullptr;
  if (const auto* t = std::get_if<Tracked>(&v)) target = &t->target;
  if (const auto* i = std::get_if<Ignored>(&v)) target = &i->target;
  if (!target) return std::nullopt;
  if (const auto* tree = std::get_if<TreeTree>(target)) return tree->oid;
  return std::nullopt;
}

std::optional<storage::EphemeralNode> InodeBacking::ephemeral_node() const {
  if (const auto* e = std::get_if<Ephemeral>(&v)) return e->node;
  // `copy` is itself optional, so an Ignored entry not yet copied also gives nothing.
  if (const auto* i = std::get_if<Ignored>(&v)) return i->copy;
  return std::nullopt;
}

}  // namespace tolv::ll
