// Paths as lists and walks name them: two spellings of one path are one key.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::scan {

// "./a//b" and "a/b" name one file; a trailing slash stays, for "a/b/" can
// only name a folder, never the file "a/b".
std::string normal_path(std::string_view path);

// A folder's normal path without the trailing slash it may be given with,
// as the root of a walk: "roms/" and "./roms" are "roms"; from `cwd` as
// normal_from takes it.
std::string normal_folder(std::string_view path, const std::string &cwd = {});

// The normal path of `path` from the folder `cwd` (itself absolute): one
// file named relatively by one run and absolutely by another has one key.
// An empty `cwd` (the working folder could not be told) leaves relative
// paths relative.
std::string normal_from(std::string_view path, const std::string &cwd);

// The working folder, or empty when it cannot be told.
std::string working_folder();

}  // namespace zelvo::scan
