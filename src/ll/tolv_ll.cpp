// The inode table, guards and construction of the inode layer.
#include "ll/tolv_ll.hpp"

#include "ll/tolv_fs.hpp"
