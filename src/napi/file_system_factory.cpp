#include "napi/file_system_factory.hpp"

namespace tolv::napi {

NapiResult<std::shared_ptr<FileSystem>> create_file_system(base::FsConfig config,
                                                           runtime::Runtime& binding) {
  // The path API is not linked into the module yet: instances carry no file system, and their
  // methods report that they are not implemented.
  (void)config;
  (void)binding;
  return std::shared_ptr<FileSystem>();
}

}  // namespace tolv::napi
