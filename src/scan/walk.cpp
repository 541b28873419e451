/*
 * Walks the given roots depth first and hands out, one per call to next, a regular file the
 * filters select or a path with the reason it could not be read. The stack holds the folders from
 * the current root down to the one being read, each with its sorted listing and its place in it.
 * Open folders count against a shared budget: when it is full, make_room closes those on the
 * stack, and reopen gets them back by name, checking device and inode. Files handed out share
 * their folder, so its descriptor outlives the level.
 */
#include "scan/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/archive.hpp"
#include "engine/file.hpp"

namespace zelvo::scan {

using engine::error_text;

namespace {

// As the level to keep, it equals no index of the stack, so make_room may close every level.
constexpr size_t none = static_cast<size_t>(-1);

std::string join(const std::string &dir, const std::string &name) {
    // The root "/" gives "/bin", not "//bin".
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// The result points into `path` and is good only while that string lives unchanged.
const char *base_name(const std::string &path) {
    std::string_view p = path;
    while (p.size() > 1 && p.ends_with('/')) {
        p.remove_suffix(1);
    }
    const size_t slash = p.rfind('/');
    return path.c_str() + (slash == std::string_view::npos ? 0 : slash + 1);
}

// Why a path that names a link gives nothing to hash.
std::string link_error(int error) {
    return error == ENOENT ? "dangling symbolic link" : error_text(error);
}

}  // namespace

// Closed first, counted out second: the other way round, another folder could be opened on the
// count while this descriptor is still in use.
Folder::~Folder() {
    (void)close(fd_);
    budget_.closed();
}

// Exclusion wins over inclusion, and an empty include list takes every name left. With no flags,
// fnmatch lets '*' match a slash or a leading dot too.
bool Filters::select_member(const char *name) const {
    for (const std::string &pattern : exclude) {
        if (fnmatch(pattern.c_str(), name, 0) == 0) {
            return false;
        }
    }
    if (include.empty()) {
        return true;
    }
    return std::any_of(include.begin(), include.end(), [&](const std::string &pattern) {
        return fnmatch(pattern.c_str(), name, 0) == 0;
    });
}

// With include "*.iso" and archives on, "a.zip" passes although no include pattern matches it; an
// exclude "*.zip" still stops it.
bool Filters::select(const char *name) const {
    if (select_member(name)) {
        return true;
    }
    return archives && archive_kind(name) != ArchiveKind::none &&
           std::none_of(exclude.begin(), exclude.end(), [&](const std::string &pattern) {
               return fnmatch(pattern.c_str(), name, 0) == 0;
           });
}

Walker::Walker(std::vector<std::string> roots, const Filters &filters, FolderBudget &budget,
               std::function<void()> wait)
    : roots_(std::move(roots)), filters_(filters), budget_(budget), wait_(std::move(wait)) {}

Walker::~Walker() = default;

// Resetting a level's folder frees a descriptor only if no file handed out shares it. So the count
// is read again after each round, and once the stack has nothing left to give, wait_ must let the
// holders of those files release theirs.
void Walker::make_room(size_t keep) {
    while (budget_.full()) {
        bool gave_back = false;
        for (size_t i = 0; i < stack_.size(); i++) {
            if (i != keep && stack_[i].folder) {
                stack_[i].folder.reset();
                gave_back = true;
            }
        }
        if (!gave_back && budget_.full()) {
            wait_();
        }
    }
}

int Walker::open_at(int parent, const std::string &name, bool root) {
    // A folder named on the command line may be a link; none below it is followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW);
    for (int tries = 0;; tries++) {
        const int fd = openat(parent, name.c_str(), flags);
        // EINTR is tried again at once, EMFILE after a wait. The try numbered 1000, the 1001st
        // call, returns its failure with errno intact for the caller's message.
        if (fd >= 0 || (errno != EINTR && errno != EMFILE) || tries == 1000) {
            return fd;
        }
        if (errno == EMFILE) {
            wait_();  // files still to be opened hold folders; they give them back
        }
    }
}

// Works upwards first: with levels 0 and 1 closed, reopening 2 opens 0 by its path, 1 relative to
// 0, then 2 relative to 1. Only the direct parent is kept while room is made, so level 0 may be
// closed again by then.
bool Walker::reopen(size_t k, std::string &why) {
    Level &level = stack_[k];
    if (level.folder) {
        return true;
    }
    if (k != 0 && !reopen(k - 1, why)) {
        return false;
    }
    make_room(k == 0 ? none : k - 1);
    const int fd = open_at(k == 0 ? AT_FDCWD : stack_[k - 1].folder->fd(), level.name, k == 0);
    if (fd < 0) {
        why = errno == ELOOP || errno == ENOTDIR ? "replaced during the walk; not entered again"
                                                 : error_text(errno);
        return false;
    }
    auto folder = std::make_shared<Folder>(fd, budget_);
    struct stat st {};
    // The same name may now lead to another folder, for which the listing already read would be
    // wrong. On a mismatch `folder` goes out of scope, closing the descriptor and counting it out.
    if (fstat(fd, &st) != 0 || st.st_dev != level.dev || st.st_ino != level.ino) {
        why = "replaced during the walk; not entered again";
        return false;
    }
    level.folder = std::move(folder);
    return true;
}

// True once the folder is listed and on top of the stack; false with the reason in `found`.
bool Walker::enter(const std::string &path, const std::string &name, bool root, Found &found) {
    if (!root) {
        std::string why;
        if (!reopen(stack_.size() - 1, why)) {
            // The failure is the parent's, so its path is reported, and popping it gives up the
            // rest of its entries; the walk goes on one level up.
            found = {stack_.back().path, nullptr, {}, why};
            stack_.pop_back();
            return false;
        }
    }
    // The parent must stay open, as the new folder is opened relative to it.
    make_room(root ? none : stack_.size() - 1);
    const int parent = root ? AT_FDCWD : stack_.back().folder->fd();
    const int fd = open_at(parent, name, root);
    if (fd < 0) {
        found = {path,
                 nullptr,
                 {},
                 !root && (errno == ELOOP || errno == ENOTDIR)
                     ? "replaced by a link or a file during the walk; not entered"
                     : error_text(errno)};
        return false;
    }
    // The Folder owns the descriptor from here on, so each failing return below closes it and
    // corrects the budget.
    Level level{path, name, 0, 0, std::make_shared<Folder>(fd, budget_), {}, 0};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        found = {path, nullptr, {}, error_text(errno)};
        return false;
    }
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    // The folder's own descriptor stays for the files in it; the listing reads a copy.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = copy < 0 ? nullptr : fdopendir(copy);
    if (d == nullptr) {
        // Saved before close, which may overwrite errno. A failed fdopendir leaves the copy to be
        // closed here; after success closedir does it.
        const int error = errno;
        if (copy >= 0) {
            (void)close(copy);
        }
        found = {path, nullptr, {}, error_text(error)};
        return false;
    }
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent *ent = readdir(d);
        if (ent == nullptr) {
            error = errno;
            break;
        }
        const std::string_view n = ent->d_name;
        if (n != "." && n != "..") {
            level.entries.push_back({std::string(n), ent->d_type});
        }
    }
    (void)closedir(d);
    // A listing that broke off is dropped whole, so no folder is walked in part without a word.
    if (error != 0) {
        found = {path, nullptr, {}, error_text(error)};
        return false;
    }
    // std::string compares as unsigned bytes: byte order, whatever the locale.
    std::sort(level.entries.begin(), level.entries.end(),
              [](const Entry &x, const Entry &y) { return x.name < y.name; });
    stack_.push_back(std::move(level));
    return true;
}

// True when `found` has something to hand out. A folder entered gives false, and next goes on with
// the level now on the stack.
bool Walker::visit_root(const std::string &path, Found &found) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        const int error = errno;
        // stat follows links, so its failure may concern the target; lstat tells whether the name
        // itself is a link.
        struct stat link {};
        const bool is_link = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        found = {path, nullptr, {}, is_link ? link_error(error) : error_text(error)};
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        return !enter(path, path, true, found);
    }
    if (S_ISREG(st.st_mode) && filters_.select(base_name(path))) {
        // With no folder to open it in, the name is the whole path.
        found = {path, nullptr, path, {}};
        return true;
    }
    return false;  // FIFOs, sockets and devices are not hashed
}

bool Walker::next(Found &found) {
    for (;;) {
        if (stack_.empty()) {
            if (root_ == roots_.size()) {
                return false;
            }
            if (visit_root(roots_[root_++], found)) {
                return true;
            }
            continue;
        }
        Level &top = stack_.back();
        if (top.at == top.entries.size()) {
            stack_.pop_back();
            continue;
        }
        // A copy, since enter may grow the stack or pop this level while it still uses the name.
        // The place moves on first, so a failure is reported once and not met again.
        const Entry entry = top.entries[top.at++];
        const std::string path = join(top.path, entry.name);
        unsigned char type = entry.type;
        if (type == DT_DIR) {
            if (!enter(path, entry.name, false, found)) {
                return true;
            }
            continue;
        }
        // DT_UNKNOWN comes from file systems that do not tell the type; it and links are settled
        // by fstatat below.
        if (type != DT_REG && type != DT_UNKNOWN && type != DT_LNK) {
            continue;  // FIFOs, sockets and devices are not hashed
        }
        std::string why;
        // Even an entry known to be regular needs the folder open, as it is handed out with it.
        if (!reopen(stack_.size() - 1, why)) {
            found = {stack_.back().path, nullptr, {}, why};
            stack_.pop_back();
            return true;
        }
        const int fd = stack_.back().folder->fd();
        if (type != DT_REG) {
            struct stat st {};
            if (fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                found = {path, nullptr, {}, error_text(errno)};
                return true;
            }
            if (S_ISLNK(st.st_mode)) {
                // A link counts as what it leads to, but folders are never entered through one.
                if (fstatat(fd, entry.name.c_str(), &st, 0) != 0) {
                    found = {path, nullptr, {}, link_error(errno)};
                    return true;
                }
            } else if (S_ISDIR(st.st_mode)) {
                if (!enter(path, entry.name, false, found)) {
                    return true;
                }
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                continue;
            }
        }
        // Only files are put to the filters here; folders are entered whatever their names.
        if (!filters_.select(entry.name.c_str())) {
            continue;
        }
        found = {path, stack_.back().folder, entry.name, {}};
        return true;
    }
}

}  // namespace zelvo::scan
