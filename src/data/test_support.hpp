// Test support for the data layer's suites: an emulator shared by a suite, a runtime for the
// caches and the tasks under test, and a TolvData with the organisation "acme" registered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "cache/registry.hpp"
#include "data/tolv_data.hpp"
#include "emulator_suite.hpp"
#include "runtime/runtime.hpp"
#include "sdk/api_client.hpp"

namespace tolv::data::testing {

// Retries that give up quickly, so failure tests stay short.
inline sdk::RetryConfig fast_retry() {
  sdk::RetryConfig c;
  c.initial_interval = std::chrono::milliseconds(1);
  c.max_interval = std::chrono::milliseconds(4);
  c.randomization_factor = 0;
  c.max_elapsed_time = std::chrono::milliseconds(200);
  return c;
}

inline sdk::ApiClient api_client(const test_support::Emulator& emu, std::string key = "k-acme") {
  sdk::ApiClientConfig config;
  config.base_url = emu.api_base_url() + "/v1";
  config.api_key = base::SecretString(key);
  config.vcs_url = emu.vcs_url();
  config.retry = fast_retry();
  auto api = sdk::ApiClient::create(std::move(config));
  if (!api) throw std::runtime_error("ApiClient: " + api.error().to_string());
  return std::move(*api);
}

class DataSuite : public test_support::EmulatorSuite {
 protected:
  static void SetUpTestSuite() {
    EmulatorSuite::SetUpTestSuite();
    rt_ = std::make_unique<runtime::Runtime>("data-test", 4);
  }
  static void TearDownTestSuite() {
    rt_.reset();
    EmulatorSuite::TearDownTestSuite();
  }
  void SetUp() override {
    emu_->reset();
    emu_->add_org("acme", {"k-acme"});
  }

  // Runs `task` on the suite's runtime and waits for it.
  template <class T>
  static T run(asio::awaitable<T> task) {
    return runtime::block_on(rt_->executor(), std::move(task));
  }

  // A test's registry lives until the suite's runtime has stopped: a fetch still finishing on
  // it after the test may hold the last reference to a TolvData, whose caches are then released
  // into the registry.
  static cache::CacheRegistry& new_registry() {
    return *registries_.emplace_back(
        std::make_unique<cache::CacheRegistry>(cache::SystemProbes::os()));
  }

  struct Made {
    cache::CacheRegistry* registry = nullptr;
    std::shared_ptr<TolvData> data;
  };
  // A TolvData with 64 MiB of memory cache, its own registry, no disk tier, the built-in global
  // rules, and "acme" registered.
  static Made make_data(std::set<std::string> read_only = {}, DataOptions options = {},
                        MountMode mount = MountMode::all()) {
    Made m;
    m.registry = &new_registry();
    options.executor = rt_->executor();
    options.registry = m.registry;
    if (!options.ignore_candidates) options.ignore_candidates.emplace();
    base::CacheConfig config;
    config.memory = 64ull << 20;
    auto data = run(TolvData::create(config, std::move(options)));
    if (!data) throw std::runtime_error("TolvData: " + data.error().to_string());
    m.data = std::move(*data);
    m.data->add_org_sync("acme", api_client(*emu_), std::move(mount), std::move(read_only));
    return m;
  }

  inline static std::unique_ptr<runtime::Runtime> rt_;
  inline static std::vector<std::unique_ptr<cache::CacheRegistry>> registries_;
};

}  // namespace tolv::data::testing
