// Builds an instance's file system (`TolvFs::create`) on the binding runtime, blocking the
// calling (JavaScript) thread until it is ready. Every task the core starts while it builds
// runs on the binding runtime and stays there.
#pragma once

#include <memory>

#include "base/config.hpp"
#include "napi/instance.hpp"
#include "napi/napi_error.hpp"
#include "runtime/runtime.hpp"

namespace tolv::napi {

// The file system (never null), or "GenericFailure" with the core's display text.
NapiResult<std::shared_ptr<FileSystem>> create_file_system(base::FsConfig config,
                                                           runtime::Runtime& binding);

}  // namespace tolv::napi
