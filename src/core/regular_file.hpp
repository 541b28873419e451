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

// Whether the file's times lie before the clock tick of `began`: a later
// write then moves them past it and so changes the identity, even on a file
// system that keeps times to the second (or two, on FAT). A file written
// within that tick may be written again unseen by its identity.
bool zelvo_settled(const zelvo_identity &id, timespec began);
// Whether a file needs no watch while it is read: settled a tenth of a
// second before `began`, so that any write begun since moves its times, and
// a write under way at the look would have to have lasted that long.
bool zelvo_quiet(const zelvo_identity &id, timespec began);

inline constexpr int zelvo_not_regular = -2;  // *st tells what it is; nothing was opened
inline constexpr int zelvo_swapped = -3;      // another file took the path's place meanwhile

// Opens `path` (relative to `dirfd`, or AT_FDCWD) for reading when it names a
// regular file, with *st describing its inode as looked at (a write since
// moves the times it holds, so the identity still tells one version from the
// next). The path is looked at without opening anything (O_PATH) and that
// very inode is then reopened, so a FIFO or device swapped in between is never
// opened: opening one may block, release a waiting writer, or act on a device.
// Where /proc is not mounted, the path is opened by name, non-blocking, and
// what was opened is checked: there a FIFO or device swapped in may be
// opened, but is never read. Returns the descriptor, -1 with errno set,
// zelvo_not_regular or zelvo_swapped.
int zelvo_open_regular(int dirfd, const char *path, bool follow_links, struct stat *st);
// The folder of this process's descriptors (/proc/self/fd), or -1 where
// there is none: held open, it makes each reopen walk one name instead of
// four, which many small files feel.
int zelvo_descriptors_open();
// zelvo_open_regular, reopening through `descriptors` (zelvo_descriptors_open's,
// or -1 for the full path).
int zelvo_open_regular_in(int descriptors, int dirfd, const char *path, bool follow_links,
                          struct stat *st);

inline constexpr int zelvo_look_needed = -4;  // zelvo_open_listed: the careful open must decide

// For a name that its folder's listing gave as a regular file (d_type): one
// open, by name, not following a link and not blocking, and the file opened
// is checked before anything reads it. A FIFO or device swapped in since the
// listing may so be opened, but is never read: it is closed at once and told
// as zelvo_not_regular (a FIFO's open does not wait, a terminal is not taken
// as the controlling one, and making a device node needs privilege). Where
// the name has become a link, or the open would wait for another process's
// lease, nothing is open and zelvo_look_needed says that the careful open
// (zelvo_open_regular_in, following the link as it would have) decides.
int zelvo_open_listed(int dirfd, const char *name, struct stat *st);
// The same, the descriptor left non-blocking: for a reader that takes EAGAIN
// from a file system of its own as a reason to open the file the other way.
int zelvo_open_listed_nonblocking(int dirfd, const char *name, struct stat *st);

// Watching files for writes while they are read. A write within one tick of
// the file system's clock leaves the size and times as they were, so the
// identity cannot tell; where the system has inotify, the kernel tells of
// every write (IN_MODIFY) to a file watched. Where it has none, or no
// instance is left (fs.inotify.max_user_instances), the identity alone
// decides, as it always did.

// A watcher (an inotify descriptor, non-blocking), or -1 when there is none.
int zelvo_watcher_open();
// Starts watching the file open on `fd`: the watch's number, or -1 when it
// cannot be watched (no watcher, the watch limit reached, no /proc). Two
// descriptors of one file share one watch number.
int zelvo_watch(int watcher, int fd);
void zelvo_unwatch(int watcher, int watch);
// A write's event comes only once the write has ended. Before the events
// are taken, this waits for a write under way to the file open on `fd` to
// end, where a seek for data waits for it (ext4, btrfs, tmpfs hold the
// inode's lock for both), and when the seek was slow, a moment more for the
// write's event. Moves the descriptor's offset.
void zelvo_settle_writes(int watcher, int fd);
// Takes the events the watcher holds, calling `written(watch, context)` for
// each write; false when they could not be read, so none may be trusted.
bool zelvo_watch_events(int watcher, void (*written)(int watch, void *context), void *context);
