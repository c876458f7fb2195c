// Builds an instance's file system (`TolvFs::create`) on the binding runtime, blocking the
// calling (JavaScript) thread until it is ready. Every task the core starts while it builds
// runs on the binding runtime and stays there.
//
// The executors the core keeps for the instance's own work carry the instance's span, so that
// a task it starts by itself (a sweep, a catch-up of a view, a prefetch walk) runs inside the
// span at every resumption, as the calls of its methods do. A task spawned on a plain executor
// would only borrow the spawning call's span until its first wait.
#pragma once

#include <memory>

#include "base/config.hpp"
#include "napi/instance.hpp"
#include "napi/napi_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace.hpp"
#include "storage/write_wal.hpp"

namespace tolv::napi {

// The file system (never null), or "GenericFailure" with the core's display text. `span` is the
// instance's span, or none. The construction itself runs inside it: its records (such as the
// refusal of an organisation's configuration) reach the instance's log callback, and are
// delivered once the constructor has returned to JavaScript. `wal_keep_scope` is the
// environment's: the files of its write log, dropped with unstored writes, go when it ends.
NapiResult<std::shared_ptr<FileSystem>> create_file_system(
    base::FsConfig config, runtime::Runtime& binding, const runtime::trace::Span& span,
    std::shared_ptr<storage::WalKeepScope> wal_keep_scope);

}  // namespace tolv::napi
