// Files replaced whole: a reader, a crash of the system or a run that fails
// meets the old file or the new one, never a part of either.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.hpp"

namespace zelvo::scan {

// The folder and the last name of a path, as a file made beside it needs
// them: "." for a bare name, "/" for one at the root.
struct Beside {
    std::string folder;
    std::string base;
};
Beside beside_of(const std::string &path);

// What a file created now is given: 0666 less the umask. The umask is read
// by setting it, so no other thread may create a file meanwhile.
mode_t created_mode();

// Waits for the names made in `folder` (a rename, a link) to be on the disk:
// 0, or an errno value.
int sync_folder(const std::string &folder);

// Gives the file open on `fd` the name `path` where nothing has that name:
// 0, or an errno value (EEXIST: something has). By the descriptor itself
// where the system lets its opener link it (Linux 6.10 on), unless
// `by_descriptor` is false, else by its link in /proc; `refused` tells that
// the first said no and the second made it, so that the next go to /proc.
int link_as(int fd, const std::string &path, bool by_descriptor = true, bool *refused = nullptr);

// A temporary file, FOLDER/.BASE.TAG-XXXXXX, renamed over FOLDER/BASE once it
// is whole and on the disk: a rename within one folder replaces the name in
// one step. The temporary goes whenever it is not renamed (a failure, an
// exception); only a process killed leaves it, under a name that tells
// whose it is.
//
// One that is never to replace a file may be made with no name at all
// (O_TMPFILE), where the file system makes such files: rename_new links it
// then. A process killed leaves nothing of it, and the folder is changed
// once, not at the temporary's making, its rename and its end.
class AtomicFile {
  public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Makes the temporary: 0, or an errno value. `unnamed`: one of no
    // name where it may be, for rename_new alone.
    int open(const std::string &folder, const std::string &base, std::string_view tag,
             bool unnamed = false);
    // The temporary, open for reading and writing.
    int fd() const { return fd_.get(); }
    // All of `text`, after what was written before: 0, or an errno value.
    // Every few MiB, their writing to the disk is begun, not waited for: the
    // sync finds most of it done.
    int write(std::string_view text);
    // Gives the temporary `mode`, waits for it to be on the disk, so that
    // even a crash of the system leaves one file or the other whole, and
    // renames it over `target`: 0, or an errno value, the temporary then gone
    // and `target` as it was. The rename itself is not waited for: the old
    // file whole is as good.
    int replace(const std::string &target, mode_t mode);
    // For a file that must never take the place of another, in two steps so
    // that the caller may read it back between them: gives the temporary
    // `mode` and waits for it to be on the disk, still open (0, or an errno
    // value, the temporary then gone)...
    int sync(mode_t mode);
    // ...then names it `target` only where nothing has that name: 0, or an
    // errno value (EEXIST: something has), the temporary gone either way.
    // The rename is not waited for; sync_folder() does that.
    int rename_new(const std::string &target);

  private:
    std::string path_;  // empty: no temporary, or no longer, or one of no name
    core::Fd fd_;
    uint64_t written_ = 0, begun_ = 0;  // bytes written, and of those sent on to the disk
};

// A file a run writes once, at its end (a report, a fixdat), checked before
// the work so that a path that cannot be written stops the run before it.
//
// A regular file with no other name, or none yet, is replaced through an
// AtomicFile: the old one stays whole until the new one is, and a run that
// fails or is killed on the way leaves it as it was. Its temporary is made
// only at the end (before the work, one is made and removed at once, to see
// that the folder takes it): a walk of the folder never meets it, and a run
// killed meanwhile leaves none.
//
// Anything else is written through, truncated before the work as it always
// was: a link (/dev/stdout is one) leads to what its name is kept for, as a
// file's other hard links do; a FIFO or a device is no file to replace; a
// folder fails at the open, with the open's reason. A file whose folder
// takes no temporary is written through too: it may be written, though not
// renamed over.
class WholeFile {
  public:
    // Before the work: 0, or an errno value telling why `path` cannot be
    // written. `tag` names the temporary.
    int prepare(const std::string &path, std::string_view tag);
    // After it, once: 0, or an errno value; a file replaced then stays as it
    // was.
    int write(std::string_view text);

  private:
    std::string path_;
    std::string tag_;
    bool replaced_ = false;
    core::Fd direct_;             // the file written through, when not replaced
    std::optional<mode_t> mode_;  // the replaced file's own; none: created now
};

}  // namespace zelvo::scan
