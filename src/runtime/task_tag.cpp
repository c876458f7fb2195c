/*
 * Puts a tag on an executor and finds it again by testing for concrete executor types. with_tag
 * unwraps a tagged executor before wrapping it anew, so such a tag is replaced rather than
 * stacked. A wrapper type made there must also be tested in tag_of, or its tag goes unseen.
 */
#include "runtime/task_tag.hpp"

namespace tolv::runtime {

using trace::detail::IoContinuation;
using trace::detail::IoExecutor;

asio::any_io_executor with_tag(asio::any_io_executor ex, std::shared_ptr<TaskTag> tag) {
  // A runtime's own executor first: every call is spawned on one (a failed check of a type
  // compares its name).
  if (const auto* e = ex.target<IoExecutor>()) {
    return TaggedExecutor<IoExecutor>(*e, std::move(tag));
  }
  if (const auto* t = ex.target<TaggedExecutor<IoExecutor>>()) {
    return TaggedExecutor<IoExecutor>(t->inner(), std::move(tag));
  }
  if (const auto* t = ex.target<TaggedExecutor<IoContinuation>>()) {
    return TaggedExecutor<IoContinuation>(t->inner(), std::move(tag));
  }
  if (const auto* t = ex.target<TaggedExecutor<asio::any_io_executor>>()) {
    asio::any_io_executor inner = t->inner();
    return TaggedExecutor<asio::any_io_executor>(std::move(inner), std::move(tag));
  }
  if (const auto* c = ex.target<IoContinuation>()) {
    return TaggedExecutor<IoContinuation>(*c, std::move(tag));
  }
  // A span executor is wrapped whole here, which keeps its span; a tag beneath it is hidden, since
  // tag_of tests the outer layer first.
  return TaggedExecutor<asio::any_io_executor>(std::move(ex), std::move(tag));
}

// The result points into ex, so it is valid only while ex lives and is not reassigned.
const std::shared_ptr<TaskTag>* tag_of(const asio::any_io_executor& ex) {
  if (const auto* t = ex.target<TaggedExecutor<IoExecutor>>()) return &t->tag();
  if (const auto* t = ex.target<TaggedExecutor<IoContinuation>>()) return &t->tag();
  if (const auto* t = ex.target<TaggedExecutor<asio::any_io_executor>>()) return &t->tag();
  const std::shared_ptr<TaskTag>* found = nullptr;
  trace::detail::visit_span_executor(ex, [&](const auto& own) {
    using Inner = std::decay_t<decltype(own.inner())>;
    // A span set straight on a runtime's executor has no tag beneath it; only a polymorphic inner
    // can hold one.
    if constexpr (std::is_same_v<Inner, asio::any_io_executor>) found = tag_of(own.inner());
  });
  return found;
}

}  // namespace tolv::runtime
