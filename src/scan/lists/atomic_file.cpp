#include "scan/lists/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace zelvo::scan {

Beside beside_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

mode_t created_mode() {
    const mode_t mask = umask(0);
    (void)umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

AtomicFile::~AtomicFile() {
    if (!path_.empty()) {
        (void)unlink(path_.c_str());
    }
}

int AtomicFile::open(const std::string &folder, const std::string &base, std::string_view tag,
                     bool unnamed) {
    // Before Linux 6.10 only the descriptor's link in /proc names a file of
    // no name: without /proc, a named one, as where the file system makes
    // none.
    if (unnamed && access("/proc/self/fd", X_OK) == 0) {
        fd_.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd_) {
            return 0;
        }
    }
    std::string path = folder + "/." + base + ".";
    path.append(tag).append("-XXXXXX");
    fd_.reset(mkostemp(path.data(), O_CLOEXEC));
    if (!fd_) {
        return errno;
    }
    path_ = std::move(path);
    return 0;
}

int AtomicFile::write(std::string_view text) {
    if (core::write_all(fd_.get(), text.data(), text.size()) != 0) {
        return errno;
    }
    written_ += text.size();
    // A hint alone: what it cannot do, the sync does.
    constexpr uint64_t ahead = uint64_t{1} << 20;
    if (written_ - begun_ >= ahead) {
        (void)sync_file_range(fd_.get(), static_cast<off_t>(begun_),
                              static_cast<off_t>(written_ - begun_), SYNC_FILE_RANGE_WRITE);
        begun_ = written_;
    }
    return 0;
}

int AtomicFile::replace(const std::string &target, mode_t mode) {
    if (path_.empty()) {
        fd_.reset();
        return EINVAL;  // one of no name replaces nothing
    }
    // A close may be the first to tell of a write lost.
    const bool done = fchmod(fd_.get(), mode) == 0 && fsync(fd_.get()) == 0 && fd_.close() == 0 &&
                      rename(path_.c_str(), target.c_str()) == 0;
    const int error = done ? 0 : errno;
    if (!done) {
        (void)unlink(path_.c_str());
    }
    path_.clear();
    return error;
}

int AtomicFile::sync(mode_t mode) {
    // A close may be the first to tell of a write lost: rename_new closes.
    if (fchmod(fd_.get(), mode) == 0 && fsync(fd_.get()) == 0) {
        return 0;
    }
    const int error = errno;
    fd_.reset();
    if (!path_.empty()) {
        (void)unlink(path_.c_str());
        path_.clear();
    }
    return error;
}

int AtomicFile::rename_new(const std::string &target) {
    if (path_.empty()) {
        int error = link_as(fd_.get(), target);
        // A close may be the first to tell of a write lost, which takes back
        // the name just made.
        if (fd_.close() != 0 && error == 0) {
            error = errno;
            (void)unlink(target.c_str());
        }
        return error;
    }
    bool linked = false;
    bool done = fd_.close() == 0;
    if (done) {
        done = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
        // A file system that cannot rename without replacing (some network
        // ones) can still link a second name only where none is.
        if (!done && (errno == EINVAL || errno == ENOSYS)) {
            done = linked = link(path_.c_str(), target.c_str()) == 0;
        }
    }
    const int error = done ? 0 : errno;
    if (!done || linked) {
        (void)unlink(path_.c_str());
    }
    path_.clear();
    return error;
}

int link_as(int fd, const std::string &path, bool by_descriptor, bool *refused) {
    // A link never replaces a name. The descriptor's own: ENOENT where the
    // system lets only a process that may read any folder make it.
    int error =
        by_descriptor && linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0 ? errno : 0;
    if (!by_descriptor || error == ENOENT) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        error = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0
                    ? errno
                    : 0;
        if (refused != nullptr) {
            *refused = by_descriptor && error == 0;
        }
    }
    return error;
}

int sync_folder(const std::string &folder) {
    const core::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0 ? 0 : errno;
}

int WholeFile::prepare(const std::string &path, std::string_view tag) {
    path_ = path;
    tag_ = tag;
    struct stat st {};
    const bool exists = lstat(path.c_str(), &st) == 0;
    const bool absent = !exists && errno == ENOENT;
    const Beside place = beside_of(path);
    if (!place.base.empty() && (absent || (exists && S_ISREG(st.st_mode) && st.st_nlink == 1))) {
        // A file there must take writes, as the open of it would have asked;
        // the folder must take a temporary, which goes at once.
        AtomicFile trial;
        if ((!exists || core::Fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC))) &&
            trial.open(place.folder, place.base, tag) == 0) {
            replaced_ = true;
            if (exists) {
                mode_ = st.st_mode & 07777;
            }
            return 0;
        }
    }
    direct_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return direct_ ? 0 : errno;
}

int WholeFile::write(std::string_view text) {
    if (!replaced_) {
        if (core::write_all(direct_.get(), text.data(), text.size()) != 0) {
            return errno;
        }
        return direct_.close() == 0 ? 0 : errno;
    }
    const Beside place = beside_of(path_);
    AtomicFile file;
    int error = file.open(place.folder, place.base, tag_);
    if (error == 0) {
        error = file.write(text);
    }
    if (error == 0) {
        error = file.replace(path_, mode_ ? *mode_ : created_mode());
    }
    return error;
}

}  // namespace zelvo::scan
