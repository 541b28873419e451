// The walk of a tree that nothing can lead outside it: every folder is
// opened relative to its parent without following links, every file
// relative to its folder, so a folder swapped for a link meanwhile is never
// entered. Descriptors stay bounded, however deep or wide the tree.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scan/walk/folder.hpp"
#include "scan/walk/listing.hpp"

namespace zelvo::scan {

// --include and --exclude: shell patterns over a file's own name, as find -name,
// or, for a pattern that holds a '/', over its path below the PATH it was found
// under (a '*' matching across '/'); such an exclude leaves out a folder and
// all below it. While archives are opened, an archive is walked into like a
// folder: only an exclude skips it, and its members are chosen by their own
// names, or by the archive's path below PATH joined with the member's name.
struct Filters {
    std::vector<std::string> include, exclude;
    bool archives = true;  // false: --no-archives
    bool select(std::string_view name, std::string_view below) const;
    // A member, by its base name and its path below PATH; also false when a
    // folder it is in, within its archive, is left out.
    bool select_member(std::string_view name, std::string_view below) const;
    // Whether a folder, by its path below PATH, is left out with all it holds.
    bool prune(std::string_view below) const;
    // Whether any folder on the way to `below` is left out.
    bool pruned_above(std::string_view below) const;
    bool excluded(std::string_view name, std::string_view below) const;
    bool included(std::string_view name, std::string_view below) const;
};

// One step of the walk: a regular file to hash, or a path that failed.
struct Found {
    std::string path;  // as printed: the argument joined with the names below it
    std::shared_ptr<Folder>
        folder;  // the file's folder; null: `name` is relative to the working folder
    std::string name;
    std::string error;       // non-empty: the walk failed here
    std::string below = {};  // the path below the PATH it was found under
    bool listed = false;     // the folder's listing said it is a regular file
};

// Depth-first over the arguments, each folder's entries in byte order of their
// names. Only the entries of the folders on the current branch are held.
class Walker {
  public:
    // `wait` blocks until some file has been opened, when the budget is spent.
    Walker(std::vector<std::string> roots, const Filters &filters, FolderBudget &budget,
           std::function<void()> wait);
    ~Walker();
    Walker(const Walker &) = delete;
    Walker &operator=(const Walker &) = delete;

    bool next(Found &found);

  private:
    using Entry = ListedEntry;
    struct Level {
        std::string path;
        std::string name;  // in the parent; the argument itself for a root
        dev_t dev = 0;
        ino_t ino = 0;
        std::shared_ptr<Folder> folder;  // null while given back to save descriptors
        std::vector<Entry> entries;
        size_t at = 0;
        std::string below = {};  // below the root; empty for the root itself
        size_t asked = 0;        // entries up to here looked at for reading ahead
    };

    bool visit_root(const std::string &path, Found &found);
    // Opens and reads a folder; false with `found` set when that fails.
    bool enter(const std::string &path, const std::string &name, bool root, Found &found,
               std::string below = {});
    // Makes sure level k is open, reopening it (and those above) when given back.
    bool reopen(size_t k, std::string &why);
    // Waits until one more folder may be opened, giving back the walk's own
    // descriptors first, except `keep`'s.
    void make_room(size_t keep);
    int open_at(int parent, const std::string &name, bool root);
    // Asks for the listings of the next folders the walk will enter, deepest first.
    void look_ahead();
    void pop();

    std::vector<std::string> roots_;
    size_t root_ = 0;
    const Filters &filters_;
    FolderBudget &budget_;
    std::function<void()> wait_;
    std::vector<Level> stack_;
    ListingAhead ahead_{8};
};

}  // namespace zelvo::scan
