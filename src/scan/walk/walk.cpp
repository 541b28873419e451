#include "scan/walk/walk.hpp"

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
#include "scan/walk/descriptors.hpp"

namespace zelvo::scan {

using engine::error_text;

namespace {

constexpr size_t none = static_cast<size_t>(-1);

// One allocation a path: the walk makes one for every file.
std::string join(const std::string &dir, const std::string &name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir);
    if (!dir.ends_with('/')) {
        path += '/';
    }
    path.append(name);
    return path;
}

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

namespace {

// A pattern's leading "*/" also stands for no folder at all: '*/BIOS/*' leaves
// out a BIOS folder right below PATH as well as deeper ones.
bool matches(const std::string &pattern, std::string_view name, std::string_view below) {
    if (pattern.find('/') == std::string::npos) {
        return fnmatch(pattern.c_str(), std::string(name).c_str(), 0) == 0;
    }
    std::string text(1, '/');
    text.append(below);
    return fnmatch(pattern.c_str(), text.c_str() + 1, 0) == 0 ||
           fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool any_matches(const std::vector<std::string> &patterns, std::string_view name,
                 std::string_view below) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string &p) { return matches(p, name, below); });
}

}  // namespace

bool Filters::excluded(std::string_view name, std::string_view below) const {
    return any_matches(exclude, name, below);
}

bool Filters::included(std::string_view name, std::string_view below) const {
    return include.empty() || any_matches(include, name, below);
}

bool Filters::pruned_above(std::string_view below) const {
    for (size_t slash = below.find('/'); slash != std::string_view::npos;
         slash = below.find('/', slash + 1)) {
        if (slash != 0 && prune(below.substr(0, slash))) {
            return true;
        }
    }
    return false;
}

bool Filters::select_member(std::string_view name, std::string_view below) const {
    return !excluded(name, below) && included(name, below) && !pruned_above(below);
}

bool Filters::select(std::string_view name, std::string_view below) const {
    return !excluded(name, below) &&
           (included(name, below) ||
            (archives && archive::archive_kind(name) != archive::ArchiveKind::none));
}

bool Filters::prune(std::string_view below) const {
    const std::string folder = std::string(below) + "/";
    return std::any_of(exclude.begin(), exclude.end(), [&](const std::string &p) {
        // 'Europe/', 'Europe/*' and '*/BIOS' all name the folder.
        return p.find('/') != std::string::npos &&
               (matches(p, {}, folder) || matches(p, {}, below));
    });
}

Walker::Walker(std::vector<std::string> roots, const Filters &filters, FolderBudget &budget,
               std::function<void()> wait)
    : roots_(std::move(roots)), filters_(filters), budget_(budget), wait_(std::move(wait)) {}

Walker::~Walker() = default;

void Walker::make_room(size_t keep) {
    if (budget_.full()) {
        ahead_.drop_waiting();
    }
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
    // Files still to be opened hold folders; waiting, they give them back.
    return open_retrying([&] { return openat(parent, name.c_str(), flags); }, [&] { wait_(); });
}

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
    if (fstat(fd, &st) != 0 || st.st_dev != level.dev || st.st_ino != level.ino) {
        why = "replaced during the walk; not entered again";
        return false;
    }
    folder->dev = st.st_dev;
    folder->ino = st.st_ino;
    level.folder = std::move(folder);
    return true;
}

bool Walker::enter(const std::string &path, const std::string &name, bool root, Found &found,
                   std::string below) {
    if (!root) {
        std::string why;
        if (!reopen(stack_.size() - 1, why)) {
            found = {stack_.back().path, nullptr, {}, why};
            pop();
            return false;
        }
    }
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
    Level level{path, name, 0, 0, std::make_shared<Folder>(fd, budget_), {}, 0, std::move(below)};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        found = {path, nullptr, {}, error_text(errno)};
        return false;
    }
    level.dev = level.folder->dev = st.st_dev;
    level.ino = level.folder->ino = st.st_ino;
    // Read ahead, the listing is taken where it is of the folder opened here.
    std::optional<ListingAhead::Listing> ahead;
    if (!root) {
        ahead = ahead_.take(stack_.back().dev, stack_.back().ino, name);
    }
    if (ahead && ahead->dev == st.st_dev && ahead->ino == st.st_ino) {
        level.entries = std::move(ahead->entries);
    } else {
        // The folder's own descriptor stays for the files in it; the listing reads a copy.
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        const int error = copy < 0 ? errno : read_listing(copy, level.entries);
        if (error != 0) {
            found = {path, nullptr, {}, error_text(error)};
            return false;
        }
    }
    stack_.push_back(std::move(level));
    look_ahead();
    return true;
}

void Walker::look_ahead() {
    size_t room = ahead_.room();
    for (size_t k = stack_.size(); k-- > 0 && room > 0;) {
        Level &level = stack_[k];
        if (!level.folder) {
            continue;
        }
        level.asked = std::max(level.asked, level.at);
        while (level.asked < level.entries.size() && room > 0) {
            const Entry &e = level.entries[level.asked++];
            if (e.type != DT_DIR) {
                continue;
            }
            if (!filters_.exclude.empty() &&
                filters_.prune(level.below.empty() ? e.name : level.below + "/" + e.name)) {
                continue;
            }
            if (!ahead_.ask(level.folder, e.name)) {
                return;
            }
            room--;
        }
    }
}

void Walker::pop() {
    ahead_.forget(stack_.back().dev, stack_.back().ino);
    stack_.pop_back();
}

bool Walker::visit_root(const std::string &path, Found &found) {
    struct stat st {};
    const char *name = base_name(path);
    if (stat(path.c_str(), &st) != 0) {
        const int error = errno;
        struct stat link {};
        const bool is_link = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        // A dangling link is a file that the filters may leave out; a PATH that
        // is not there at all may have been a folder, and is always a failure.
        if (is_link && !filters_.select(name, name)) {
            return false;
        }
        found = {path, nullptr, {}, is_link ? link_error(error) : error_text(error)};
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        return !enter(path, path, true, found);
    }
    if (S_ISREG(st.st_mode) && filters_.select(name, name)) {
        found = {path, nullptr, path, {}, name};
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
            pop();
            continue;
        }
        // Entries behind `at` are never looked at again.
        const Entry entry = std::move(top.entries[top.at++]);
        std::string path = join(top.path, entry.name);
        unsigned char type = entry.type;
        // The path below the root is for the filters' patterns and folders'
        // own: a file, where there are no patterns, is spared the copy.
        std::string below;
        if (type != DT_REG || !filters_.include.empty() || !filters_.exclude.empty()) {
            below = top.below.empty() ? entry.name : top.below + "/" + entry.name;
        }
        // A folder, entered unless the filters prune it: true when entering
        // it failed, which `found` then says.
        auto into = [&] {
            if (filters_.prune(below)) {
                return false;
            }
            return !enter(path, entry.name, false, found, std::move(below));
        };
        // The filters decide before the entry is looked at: what they leave
        // out, a dangling link, a loop or an unreadable folder, is no failure.
        if (type == DT_DIR) {
            if (into()) {
                return true;
            }
            continue;
        }
        if (type != DT_REG && type != DT_UNKNOWN && type != DT_LNK) {
            continue;  // FIFOs, sockets and devices are not hashed
        }
        if (type != DT_UNKNOWN && !filters_.select(entry.name, below)) {
            continue;
        }
        std::string why;
        if (!reopen(stack_.size() - 1, why)) {
            found = {stack_.back().path, nullptr, {}, why};
            pop();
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
                if (!filters_.select(entry.name, below)) {
                    continue;
                }
                // A link counts as what it leads to, but folders are never entered through one.
                if (fstatat(fd, entry.name.c_str(), &st, 0) != 0) {
                    found = {path, nullptr, {}, link_error(errno)};
                    return true;
                }
            } else if (S_ISDIR(st.st_mode)) {
                if (into()) {
                    return true;
                }
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                continue;
            }
        }
        if (!filters_.select(entry.name, below)) {
            continue;
        }
        found = {std::move(path),  stack_.back().folder, entry.name, {},
                 std::move(below), type == DT_REG};
        return true;
    }
}

}  // namespace zelvo::scan
