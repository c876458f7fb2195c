// The constructor's configuration object as the binding receives it (`JsTolvFileSystemConfig`
// and its nested records), and the core configuration `FsConfig` built from it.
//
// The records mirror the JavaScript objects field for field; absent optional fields are empty.
// `read_config` (napi side, config_conversion.cpp) fills them from JavaScript; `build_fs_config`
// turns them into the core's record without looking at JavaScript again.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/config.hpp"
#include "base/secret.hpp"
#include "napi/napi_error.hpp"

namespace tolv::napi {

struct JsRepoConfig {
  std::string name;
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;
  std::optional<bool> read_only;
};

struct JsDiskCacheConfig {
  std::string path;
  std::optional<double> max_size_bytes;
};

struct JsCacheConfig {
  std::optional<JsDiskCacheConfig> disk_cache;
};

struct JsTelemetryConfig {
  std::optional<std::string> log_level;
};

// `mountedRepos`: a list of names, or a single text (only "all" is accepted later).
using JsMountedRepos = std::variant<std::vector<std::string>, std::string>;

struct JsTolvFileSystemConfig {
  std::string org;
  base::SecretString api_key;
  std::vector<JsRepoConfig> repos;
  std::optional<JsMountedRepos> mounted_repos;
  std::optional<JsCacheConfig> cache;
  std::optional<std::string> api_base_url;
  std::optional<std::string> vcs_url;
  std::optional<JsTelemetryConfig> telemetry;
};

// The core configuration: the defaults with one organisation (its repositories with their
// start revisions, its key and its mounted set), the disk cache and the two endpoints. Fails
// with the "InvalidArg" errors of the start revisions, of a `mountedRepos` text other than
// "all" and of a bad `maxSizeBytes`, in that order.
NapiResult<base::FsConfig> build_fs_config(const JsTolvFileSystemConfig& js);

}  // namespace tolv::napi
