// A task tag: bookkeeping of one caller's call that travels with the call's work in its executor.
//
// A call's work runs through many layers, most of which never hear of the call. A layer deep
// down that has something to tell the call's owner (that the call has begun to fetch content,
// say) finds the tag through the executor it runs on (`co_await asio::this_coro::executor`):
// the call is spawned on `with_tag`, every task that spawns on its own executor passes the tag
// on, and span-carrying executors (span_executor.hpp) keep the executor they wrap. Work spawned
// on an executor kept elsewhere (a cache's, a background task's) carries no tag, unless it is
// run through `run_tagged`.
//
// Cost: the tag rides beside a runtime's executor (one word) in place in the polymorphic
// executor; a handler run through it pays nothing more. Looking a tag up is a few type checks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/run_on.hpp"
#include "runtime/span_executor.hpp"

namespace tolv::runtime {

namespace asio = boost::asio;

// What a call's work may tell the call's owner. Called on whatever thread the work runs on.
class TaskTag {
 public:
  virtual ~TaskTag() = default;
  // The call has asked the service for content (a blob) of its own: the request is on its way.
  virtual void fetch_started() noexcept {}
  // Whether `fetch_started` matters to it now: work that must take a detour to tell it skips
  // the detour when not.
  virtual bool awaits_fetch() const noexcept { return false; }
};

template <class Inner>
class TaggedExecutor {
 public:
  TaggedExecutor(Inner inner, std::shared_ptr<TaskTag> tag)
      : inner_(std::move(inner)), tag_(std::move(tag)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<TaskTag>& tag() const noexcept { return tag_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <class Property>
  auto query(const Property& p) const
      noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
          -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> TaggedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), tag_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> TaggedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), tag_};
  }

  friend bool operator==(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.tag_ == b.tag_;
  }
  friend bool operator!=(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<TaskTag> tag_;
};

static_assert(sizeof(TaggedExecutor<trace::detail::IoExecutor>) <= 3 * sizeof(void*),
              "a runtime's tagged executor must fit in place in any_io_executor");

// `ex` carrying `tag` (in place of any tag it carried).
asio::any_io_executor with_tag(asio::any_io_executor ex, std::shared_ptr<TaskTag> tag);

// The tag `ex` carries, looking through a span-carrying executor; null when none.
const std::shared_ptr<TaskTag>* tag_of(const asio::any_io_executor& ex);

// Runs `task` on the calling task's executor with `tag` (see `run_on`); with no tag it simply
// runs.
template <class T>
asio::awaitable<T> run_tagged(std::shared_ptr<TaskTag> tag, asio::awaitable<T> task) {
  if (!tag) co_return co_await std::move(task);
  auto ex = co_await asio::this_coro::executor;
  co_return co_await run_on(with_tag(std::move(ex), std::move(tag)), std::move(task));
}

}  // namespace tolv::runtime
