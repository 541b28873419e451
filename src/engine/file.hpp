// Hashing a file on disk through the engine: one sequential read of one
// version of the file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>

#include "engine/image.hpp"

namespace zelvo::engine {

inline constexpr const char *file_changed = "the file changed while it was read";

// Reads the regular file open on `fd` from its start into `image`; `opened`
// is what fstat said of it when it was opened. Empty when every byte of that
// one version was read, else why not. `buffer` is any scratch space.
std::string read_file(int fd, const struct stat &opened, Image &image, std::span<uint8_t> buffer);

// The lines for the file at `path` (relative to `dirfd`), read into `image`
// and padded on `tails`: empty on success, else the reason. Anything but a
// regular file is never opened and gives no line; *regular says which.
std::string hash_path(int dirfd, const char *path, bool follow_links, Image &image, Tails &tails,
                      std::span<uint8_t> buffer, bool *regular);

}  // namespace zelvo::engine
