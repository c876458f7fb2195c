#include "napi/js_config.hpp"

#include <set>

#include "base/text.hpp"
#include "napi/config_rules.hpp"

namespace tolv::napi {

NapiResult<base::FsConfig> build_fs_config(const JsTolvFileSystemConfig& js) {
  std::vector<base::RepoConfig> repos;
  repos.reserve(js.repos.size());
  for (const auto& r : js.repos) {
    auto rev = parse_revision(r.bookmark, r.change_id);
    if (!rev) return std::unexpected(std::move(rev.error()));
    repos.push_back(base::RepoConfig{r.name, std::move(*rev), r.read_only.value_or(false)});
  }

  std::optional<std::set<std::string>> mounted;
  if (js.mounted_repos) {
    if (const auto* text = std::get_if<std::string>(&*js.mounted_repos)) {
      auto m = mounted_repos_from_string(*text);
      if (!m) return std::unexpected(std::move(m.error()));
      mounted = std::move(*m);
    } else {
      const auto& names = std::get<std::vector<std::string>>(*js.mounted_repos);
      // An empty list mounts everything, like no list at all.
      if (!names.empty()) mounted = std::set<std::string>(names.begin(), names.end());
    }
  }

  base::OrgConfig org;
  org.name = js.org;
  org.api_key = js.api_key;
  org.repos = std::move(repos);
  org.mounted_repos = std::move(mounted);
  std::vector<base::OrgConfig> orgs;
  orgs.push_back(std::move(org));
  base::FsConfig config = base::FsConfig::defaults().with_orgs(std::move(orgs));

  if (js.cache && js.cache->disk_cache) {
    const auto& disk = *js.cache->disk_cache;
    // An empty path would put the caches, the write log and the ephemeral store in the current
    // directory, and the system's calls would cut one with a NUL byte short: neither names the
    // directory the caller meant.
    if (disk.path.empty()) {
      return std::unexpected(NapiError::invalid_arg("disk_cache.path must not be empty"));
    }
    if (disk.path.find('\0') != std::string::npos) {
      return std::unexpected(
          NapiError::invalid_arg("disk_cache.path must not contain a NUL byte, got " +
                                 base::quoted_path(disk.path)));
    }
    if (disk.max_size_bytes) {
      auto max = to_u64("disk_cache.max_size_bytes", *disk.max_size_bytes);
      if (!max) return std::unexpected(std::move(max.error()));
      config.cache.disk = base::DiskCacheConfig::enabled(disk.path, *max);
    } else {
      config.cache.disk = base::DiskCacheConfig::automatic(disk.path);
    }
  }
  if (js.api_base_url) config.api_base_url = api_base_without_v1(*js.api_base_url);
  if (js.vcs_url) config.vcs_url = *js.vcs_url;
  return config;
}

}  // namespace tolv::napi
