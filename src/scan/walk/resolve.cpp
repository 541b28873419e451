#include "scan/walk/resolve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "core/fd.hpp"

namespace zelvo::scan {

bool too_long_for_kernel(std::string_view path) { return path.size() >= PATH_MAX; }

core::Fd open_folder_of(std::string_view path, std::string &leaf) {
    const bool trailing = path.size() > 1 && path.ends_with('/');
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    const size_t last = path.rfind('/');
    leaf = std::string(last == std::string_view::npos ? path : path.substr(last + 1));
    if (trailing) {
        leaf += '/';
    }
    std::string_view folders =
        last == std::string_view::npos ? std::string_view{} : path.substr(0, last);
    core::Fd fd(open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Links on the way are followed, as the kernel follows them in a short path.
    while (fd && !folders.empty()) {
        const size_t slash = folders.find('/');
        const std::string name(folders.substr(0, slash));
        folders = slash == std::string_view::npos ? std::string_view{} : folders.substr(slash + 1);
        if (name.empty()) {
            continue;
        }
        // The next folder's errno outlasts the close of this one.
        fd.reset(openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return fd;
}

}  // namespace zelvo::scan
