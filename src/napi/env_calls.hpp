// The instances of one environment and its method calls still running, so that the
// environment's clean-up can abandon them.
//
// A call's task runs on the method runtime, which every environment of the process shares. When
// an environment goes (a worker thread is terminated) while some of its calls wait on a service
// that never answers, nothing would ever end them: their tasks would hold the instance's file
// system, and with it its channel, sockets, working directories and mappings, for the life of
// the process. So the clean-up of an environment that goes while others go on (the last one
// stops the runtime itself) ends the I/O of its instances that are still alive
// (their requests and gRPC calls end with an error, and later ones fail as they start, so that
// no retry waits again), which lets each call end by its ordinary error path, and waits a short
// while for the calls to end. Their outcomes are dropped: the environment's call channel is
// closed by then. Nothing here cancels a task itself: a task always runs to its own end.
//
// Nothing can store what the write logs of a gone environment's instances still hold: their
// files are released (`end_keeping`), not kept until the process exits.
//
// Thread-safe: instances are added and calls begin on the environment's JavaScript thread, calls
// end on the runtime's workers, `abandon` runs on the JavaScript thread during the teardown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "napi/instance.hpp"
#include "storage/write_wal.hpp"

namespace tolv::napi {

class EnvCalls : public std::enable_shared_from_this<EnvCalls> {
 public:
  // One running call, counted until this goes (with the task's completion handler).
  class Running {
   public:
    Running() = default;
    explicit Running(std::shared_ptr<EnvCalls> calls) : calls_(std::move(calls)) {}
    Running(Running&&) noexcept = default;
    Running& operator=(Running&&) = delete;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      if (calls_) calls_->ended();
    }

   private:
    std::shared_ptr<EnvCalls> calls_;
  };

  // Keeps a weak hold on an instance's file system, for `abandon`.
  void add_instance(const std::shared_ptr<FileSystem>& file_system);

  // Counts a call in.
  Running started();

  // Ends the I/O of every instance still alive (see above), then waits until every call has
  // ended or `wait` has passed; answers how many were still running then.
  size_t abandon(std::chrono::milliseconds wait);

  // The environment ends normally (its script is done, or it called process.exit): its
  // instances leave their multiplayer sessions, and the calling thread waits until what they
  // acknowledged has reached the server and their connections have closed, or `wait` has passed
  // (as a session left on purpose takes at most). True when every connection was done in time.
  // Only a terminated environment, or a killed process, loses what was not sent yet.
  bool send_acknowledged(std::chrono::milliseconds wait);

  // The scope of the environment's write logs' kept files (storage/write_wal.hpp).
  const std::shared_ptr<storage::WalKeepScope>& wal_keep_scope() const { return keep_scope_; }
  // The environment goes: what its write logs kept goes, and those dropped later keep nothing.
  void end_keeping() { keep_scope_->end(); }

 private:
  void ended();

  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
  std::vector<std::weak_ptr<FileSystem>> instances_;
  const std::shared_ptr<storage::WalKeepScope> keep_scope_ =
      std::make_shared<storage::WalKeepScope>();
};

}  // namespace tolv::napi
