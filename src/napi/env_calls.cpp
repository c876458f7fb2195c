/*
 * Tracks an environment's file systems weakly and counts its running calls. Both shutdown paths
 * take strong references under the lock, act on them outside it, then wait within a time limit.
 */
#include "napi/env_calls.hpp"

#include <algorithm>

#include "base/trim.hpp"
#include "data/mp_backend.hpp"
#include "data/tolv_data.hpp"
#include "ll/tolv_fs.hpp"
#include "ll/tolv_ll.hpp"

namespace tolv::napi {

void EnvCalls::add_instance(const std::shared_ptr<FileSystem>& file_system) {
  std::lock_guard lk(mu_);
  // Expired entries are dropped here, so the list does not grow with every instance ever made.
  std::erase_if(instances_, [](const std::weak_ptr<FileSystem>& w) { return w.expired(); });
  instances_.push_back(file_system);
}

EnvCalls::Running EnvCalls::started() {
  base::call_started();  // trims wait while a call runs
  std::lock_guard lk(mu_);
  ++running_;
  // shared_from_this needs this object to be owned by a shared_ptr; the returned token keeps it
  // alive until ended has run.
  return Running(shared_from_this());
}

void EnvCalls::ended() {
  base::call_ended();
  std::lock_guard lk(mu_);
  if (--running_ == 0) idle_.notify_all();
}

bool EnvCalls::send_acknowledged(std::chrono::milliseconds wait) {
  // Fixed first, so time spent ending sessions counts against the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<std::shared_ptr<FileSystem>> alive;
  {
    std::lock_guard lk(mu_);
    for (const auto& w : instances_) {
      if (auto fs = w.lock()) alive.push_back(std::move(fs));
    }
  }
  for (const auto& fs : alive) {
    if (fs->ll() && fs->ll()->data()) fs->ll()->data()->end_sessions();
  }
  alive.clear();
  // Instances collected before the end left their sessions as they went: those connections are
  // waited for too.
  return data::wait_for_leaving_sessions(deadline);
}

size_t EnvCalls::abandon(std::chrono::milliseconds wait) {
  std::vector<std::shared_ptr<FileSystem>> alive;
  {
    std::lock_guard lk(mu_);
    for (const auto& w : instances_) {
      if (auto fs = w.lock()) alive.push_back(std::move(fs));
    }
    instances_.clear();
  }
  for (const auto& fs : alive) {
    if (fs->ll() && fs->ll()->data()) fs->ll()->data()->abandon_io();
  }
  // Released before waiting, so this function does not itself keep the file systems alive.
  alive.clear();
  std::unique_lock lk(mu_);
  idle_.wait_for(lk, wait, [&] { return running_ == 0; });
  return running_;
}

}  // namespace tolv::napi
