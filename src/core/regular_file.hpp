// Opening only what was looked at, and telling one version of a file from
// the next. Plain functions with no allocation, for zelvohash and the engine.
#pragma once

#include <sys/stat.h>

#include <ctime>

// What a descriptor tells of a file's version. Any write moves the change
// time, so an equal identity means the same contents, as far as the file
// system's clock can tell.
struct zelvo_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
};

zelvo_identity zelvo_identity_of(const struct stat &st);
bool zelvo_same_identity(const zelvo_identity &x, const zelvo_identity &y);

inline constexpr int zelvo_not_regular = -2;  // *st tells what it is; nothing was opened
inline constexpr int zelvo_swapped = -3;      // another file took the path's place meanwhile

// Opens `path` (relative to `dirfd`, or AT_FDCWD) for reading when it names a
// regular file, with *st describing the descriptor. The path is looked at
// without opening anything (O_PATH) and that very inode is then reopened, so
// a FIFO or device swapped in between is never opened: opening one may block,
// release a waiting writer, or act on a device. Where /proc is not mounted,
// the path is opened by name, non-blocking, and what was opened is checked:
// there a FIFO or device swapped in may be opened, but is never read. Returns
// the descriptor, -1 with errno set, zelvo_not_regular or zelvo_swapped.
int zelvo_open_regular(int dirfd, const char *path, bool follow_links, struct stat *st);
