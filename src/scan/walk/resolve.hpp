// Paths longer than the kernel resolves in one call: a scan walks by
// descriptors and prints such paths, so a check must reach them the same way.
#pragma once

#include <string>
#include <string_view>

#include "core/fd.hpp"

namespace zelvo::scan {

// The folder that holds the path's last name, opened one name at a time,
// and that name (with the path's trailing slash, if any); none, with errno
// set, when a folder on the way cannot be opened.
core::Fd open_folder_of(std::string_view path, std::string &leaf);

// Whether the path is too long to be given to the kernel whole.
bool too_long_for_kernel(std::string_view path);

}  // namespace zelvo::scan
