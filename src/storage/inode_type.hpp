// `InodeType`: the kind of an inode, shared by local storage and the inode layer.
#pragma once

namespace tolv::storage {

enum class InodeType { File, Directory, Symlink };

}  // namespace tolv::storage
