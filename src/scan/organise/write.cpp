/*
 * Carries out the writing of one source at a time: write() settles which of its targets and strays
 * still need bytes, makes their folders, and passes them to write_members() for an archive or
 * write_loose() for a plain file. Both read the source once for all its takers, through sinks that
 * lead either to a file of its own or to a member staged for a zip, and finish() checks and names
 * the result. Staged members wait in staged_ until assemble() builds their game's zip. Shared
 * state is touched with state_ held, while slow reading, writing and syncing run in scopes that
 * let go of it. Folders written in are gathered for sync_written().
 */
#include "scan/organise/organiser.hpp"

namespace zelvo::scan::organising {

// Gives the place where a target's bytes go, with just one of the two pointers set. A loose file
// is owned by the sink itself; a zip member is owned by staged_, so the sink must not be used
// after that slot is reset.
Sink Organiser::sink(size_t target) {
    const Target &t = targets_[target];
    if (!how_.zip) {
        const Unlocked making(state_);
        return {std::make_unique<Written>(t.folder, t.base, t.drop), nullptr};
    }
    const CatalogueRom &rom = catalogues_.roms[t.rom];
    const ZipGame &z = zips_[t.zip];
    // Its zip's one member, where its source is the game's last to be read
    // and every other rom of the game went another way (in place, a
    // conflict, a failure): that zip is made of it alone, at once.
    const bool alone = z.pending == 1 && std::ranges::all_of(z.members, [&](size_t m) {
                           return m == target || targets_[m].state != State::absent;
                       });
    std::unique_ptr<Deflated> d = [&] {
        const Unlocked making(state_);
        if (alone) {
            auto zip = std::make_unique<AtomicFile>();
            // If the zip cannot be opened, the member is staged like the others. assemble() then
            // opens the zip again, and it is there that the error is reported.
            if (zip->open(z.folder, z.base, "organise", !z.replace) == 0) {
                return std::make_unique<Deflated>(std::move(zip), t.member, t.drop, rom, t.kept);
            }
        }
        return std::make_unique<Deflated>(t.folder, t.member, t.drop, rom, t.kept);
    }();
    staged_[target] = std::move(d);
    return {nullptr, staged_[target].get()};
}

// A loose file is settled here. A staged member that finishes well keeps the state absent, since
// it counts as placed only once assemble() has put its zip in place; one written straight into its
// zip has nothing to wait for and is assembled now.
void Organiser::finish(size_t target, Sink &sink, std::string_view action) {
    Target &t = targets_[target];
    if (sink.file) {
        finish(t, *sink.file, action);
    } else if (const std::string why = sink.member->finish(); !why.empty()) {
        fail(t, why);
    } else if (sink.member->in_zip()) {
        assemble(zips_[t.zip]);  // nothing more goes into it
    }
}

void Organiser::assemble(ZipGame &z) {
    if (z.assembled) {
        return;
    }
    // Set before any work, so a later call for the same zip does nothing, whether this one
    // succeeds or fails.
    z.assembled = true;
    std::vector<ZipEntry> entries;
    std::vector<size_t> in;
    for (const size_t i : z.members) {
        // Members that failed or were in conflict are no longer absent and are left out, so a new
        // zip may hold fewer roms than its game has. The in list runs parallel to entries.
        if (targets_[i].state == State::absent && staged_[i]) {
            entries.push_back({targets_[i].member, staged_[i].get()});
            in.push_back(i);
        }
    }
    auto fail_all = [&](const std::string &why) {
        for (const size_t i : in) {
            fail(targets_[i], why);
        }
    };
    // The reason returned decides the outcome: empty for success or for nothing to write,
    // name_taken for a conflict, and other text for a failure of every entry.
    auto written = [&]() -> std::string {
        if (entries.empty()) {
            return {};
        }
        // What the zip there holds must all be in the one that replaces it.
        for (const std::string &name : z.held) {
            // With a and b in the old zip and only a staged again, replacing it would lose b, so
            // the old zip stays and a fails with this reason.
            if (!std::ranges::any_of(entries, [&](const ZipEntry &e) { return e.name == name; })) {
                return "holds " + escape(name) +
                       ", which could not be read again for the zip that would replace it: left "
                       "as it is";
            }
        }
        // The first entry tells for all: sink() writes straight into a zip only when no other
        // member of the game is absent, so such a member stands alone. Its zip is already open and
        // is taken over rather than opened again.
        std::unique_ptr<AtomicFile> made =
            entries[0].data->in_zip() ? staged_[in[0]]->take_zip() : std::make_unique<AtomicFile>();
        AtomicFile &file = *made;
        if (!entries[0].data->in_zip()) {
            if (const int error = file.open(z.folder, z.base, "organise", !z.replace); error != 0) {
                return "cannot be written: " + engine::error_text(error);
            }
        }
        if (std::string why = write_zip(file, entries, buffer()); !why.empty()) {
            return why;
        }
        // Synced before it gets its final name, so that the name does not lead to contents still
        // on their way to the disk.
        if (const int error = file.sync(created_mode()); error != 0) {
            return "cannot be written: " + engine::error_text(error);
        }
        // The entries point into these, so they must not be used from here on; the read back below
        // works from targets_ instead.
        for (const size_t i : in) {
            staged_[i].reset();
        }
        // What the file system gives back, read as another reader reads it,
        // is what the set will hold.
        std::vector<std::string> names;
        std::vector<RomCheck> checks;
        for (const size_t i : in) {
            names.push_back(targets_[i].member);
            checks.emplace_back(catalogues_.roms[targets_[i].rom], targets_[i].kept);
        }
        if (const ZipLook l = look_at_zip(file.fd(), names, checks, buffer());
            l.holds != ZipLook::Holds::all) {
            return "written, but read back it " + l.why;
        }
        if (z.replace) {
            // Only the very zip judged to hold nothing but the game's roms.
            struct stat now {};
            // Compared as late as possible, right before the replacement, with the identity kept
            // in z.st when the old zip was judged.
            if (lstat(z.path.c_str(), &now) != 0 ||
                !zelvo_same_identity(zelvo_identity_of(now), zelvo_identity_of(z.st))) {
                return "changed since it was read: left as it is";
            }
            const int error = file.replace(z.path, created_mode());
            return error != 0 ? "cannot be replaced: " + engine::error_text(error) : std::string();
        }
        // With no zip judged replaceable, the name must still be free. EEXIST becomes name_taken,
        // so the roms end as conflicts and not as failures.
        const int error = file.rename_new(z.path);
        return error == EEXIST ? name_taken
               : error != 0    ? engine::error_text(error)
                               : std::string();
    };
    const std::string why = [&] {
        const Unlocked writing(state_);
        return written();
    }();
    // Covers the early returns of written(), which leave members staged; after a full run the
    // slots are already empty and this does nothing.
    for (const size_t i : in) {
        staged_[i].reset();
    }
    if (why == name_taken) {
        for (const size_t i : in) {
            conflict(targets_[i], "was made meanwhile, not by this run: " +
                                      rom_label(targets_[i].rom) + " left out");
        }
    } else if (!why.empty()) {
        fail_all(why);
    } else if (!in.empty()) {
        written_in(z.folder);
        for (const size_t i : in) {
            zipped(targets_[i], z);
        }
    }
    // Reached whether the zip was written, refused or had no entries at all.
    settle_riders(z);
}

// Returns 0 or the errno of the mkdir that failed. For root "out" and target "out/a/b" the search
// starts at index 4 and finds the slash at 5, which gives "out/a"; the next search finds none, so
// the whole of "out/a/b" is made and the loop ends.
int Organiser::make_folders(const std::string &target, const std::string &root) {
    // The root (OUT, or DIR) was made before; the folders below it, as they
    // are needed.
    for (size_t slash = target.find('/', root.size() + 1);; slash = target.find('/', slash + 1)) {
        const std::string folder = target.substr(0, slash);
        if (!folders_made_.contains(folder)) {
            // Only a folder this very call created enters made_now_, on which write() relies to
            // skip a look. One that was there already goes into folders_made_ alone, which merely
            // saves asking again.
            if (mkdir(folder.c_str(), 0777) == 0) {
                made_now_.insert(folder);
            } else if (errno != EEXIST) {
                return errno;
            }
            folders_made_.insert(folder);
        }
        if (slash == std::string::npos) {
            return 0;
        }
    }
}

void Organiser::placed(Target &t, std::string_view action) {
    t.state = State::placed;
    placed_++;
    say(t, action);
}

// Settles a loose file once its bytes are in. The check is made against the catalogue's rom, and
// the name is given only by w.finish(), so a failure before that leaves the target's name alone.
void Organiser::finish(Target &t, Written &w, std::string_view action) {
    RomCheck check(catalogues_.roms[t.rom], t.kept);
    const std::string why = [&] {
        const Unlocked writing(state_);
        return w.finish(t.path, check, buffer());
    }();
    if (why.empty()) {
        written_in(t.folder);
        placed(t, action);
    } else if (why == name_taken) {
        look(t);  // taken meanwhile: by the same bytes (another rom's), or a conflict
        if (t.state == State::absent) {
            fail(t, "its name was taken and let go meanwhile");
        }
    } else {
        fail(t, why);
    }
}

void Organiser::write(Source &s) {
    std::vector<size_t> todo;
    for (const size_t i : s.targets) {
        Target &t = targets_[i];
        // Without zips each target is looked at by itself. With them one look serves the whole
        // game, so only a member still waiting, in a zip not yet looked at, asks for it.
        const bool to_look = !how_.zip || (t.state == State::waiting && !zips_[t.zip].looked);
        // A folder this run made holds nothing but what it wrote there, and
        // two of its targets of one name are written one by one, each looking
        // first: its names need no look before their writing, which never
        // takes a name that is there and looks at what it finds.
        bool unseen = false;
        // The folder is made ahead of the look because made_now_ is what tells whether the look
        // can be skipped.
        if (to_look && !how_.dry_run && !s.ordered) {
            if (const int error = make_folders(t.folder, how_.out); error != 0) {
                fail(t, "its folder cannot be made: " + engine::error_text(error));
                continue;
            }
            unseen = made_now_.contains(t.folder);
        }
        if (to_look && !unseen) {
            if (how_.zip) {
                look_zip(zips_[t.zip]);
            } else {
                look(t);
            }
        } else if (to_look && how_.zip) {
            // A zip cannot be there in a folder just made, so no member of the game can be in
            // place: all become absent at once, and the zip is marked so that its other members do
            // not look again.
            zips_[t.zip].looked = true;
            for (const size_t m : zips_[t.zip].members) {
                targets_[m].state = State::absent;
            }
        } else if (to_look) {
            t.state = State::absent;
        }
        // Past this point a target is known to be missing. A dry run with zips stops here too, as
        // the plan lines below speak of loose files.
        if (t.state != State::absent || (how_.zip && how_.dry_run)) {
            continue;
        }
        // The first case that fits wins: a member is told as "extract" even when linking or moving
        // was asked for, and linking with a drop of 16 bytes gives "copy", since a link cannot
        // leave bytes out. The path goes into planned_ because the disk will not show it.
        if (how_.dry_run) {
            const bool member = matcher_.places()[t.place].in_archive;
            say(t, member                                 ? "extract"
                   : how_.how == How::link && t.drop == 0 ? "link"
                   : how_.how == How::move                ? "move"
                                                          : "copy");
            t.state = State::placed;
            placed_++;
            planned_.emplace(t.path, t.rom);
            continue;
        }
        // Still needed for targets that passed by the call above, such as those of an ordered
        // source or of a zip already looked at. Folders known to folders_made_ cost no second
        // mkdir.
        if (const int error = make_folders(t.folder, how_.out); error != 0) {
            fail(t, "its folder cannot be made: " + engine::error_text(error));
            continue;
        }
        todo.push_back(i);
    }
    std::vector<size_t> strays;
    for (const size_t i : s.strays) {
        Stray &y = strays_[i];
        if (y.state != State::waiting) {
            continue;
        }
        if (!how_.dry_run) {
            if (const int error = make_folders(y.folder, *how_.unknown); error != 0) {
                fail(y, "its folder cannot be made: " + engine::error_text(error));
                continue;
            }
        }
        strays.push_back(i);
    }
    if (s.archive && !(todo.empty() && strays.empty())) {
        write_members(s, todo, strays);
    } else if (!todo.empty()) {
        write_loose(s, todo);
    } else if (!strays.empty()) {
        write_stray_file(s);
    }
}

// On failure each target and stray handed in is failed here with the reason, so a caller that gets
// nullopt has only to return.
std::optional<engine::FileVersion> Organiser::open_source(const Source &s,
                                                          const std::vector<size_t> &todo,
                                                          const std::vector<size_t> &strays) {
    engine::FileVersion v = [&] {
        const Unlocked opening(state_);
        return engine::FileVersion::open(AT_FDCWD, s.path.c_str(), true);
    }();
    if (v) {
        return v;
    }
    const std::string why =
        !v.regular() ? "is no longer a regular file" : "cannot be read: " + v.failure().text;
    for (const size_t i : todo) {
        fail(targets_[i], escape(s.path) + ": " + why);
    }
    for (const size_t i : strays) {
        fail(strays_[i], escape(s.path) + ": " + why);
    }
    return std::nullopt;
}

void Organiser::write_loose(Source &s, std::vector<size_t> &todo) {
    std::optional<engine::FileVersion> opened = open_source(s, todo);
    if (!opened) {
        return;
    }
    engine::FileVersion &v = *opened;
    // A link is the same bytes under a second name: the source itself is
    // checked against the catalogue before the name is made, by reading it
    // again, or by its identity, where the scan found it quiet (see
    // FileVersion::quiet) and it is still the version matched.
    std::vector<size_t> links;
    std::vector<size_t> copies;
    for (const size_t i : todo) {
        Target &t = targets_[i];
        // A folder whose device cannot be told gives nullopt, which equals no device, so its
        // target is copied.
        const bool same_system = how_.how == How::link && t.drop == 0 &&
                                 device_of(t.folder) == std::optional(v.opened().st_dev);
        if (how_.how == How::link && t.drop == 0 && !same_system && !link_note_said_) {
            report_.note(escape(t.folder) + " is on another file system than " + escape(s.path) +
                         ": copied, not linked, there and wherever else that is so");
            link_note_said_ = true;
        }
        (same_system ? links : copies).push_back(i);
    }
    // The first round serves copies and links from one read of the source. Links the system
    // refused become the copies of the second round, which has no links left and so cannot refuse
    // more; two rounds are enough.
    for (int round = 0; round < 2 && !(links.empty() && copies.empty()); round++) {
        std::vector<Sink> written;
        written.reserve(copies.size());
        std::vector<RomCheck> checks;
        checks.reserve(links.size());
        for (const size_t i : copies) {
            written.push_back(sink(i));
        }
        for (const size_t i : links) {
            checks.emplace_back(catalogues_.roms[targets_[i].rom], targets_[i].kept);
        }
        // One copy is enough to require the read, as it needs the bytes. When the read is skipped
        // the checks have seen nothing, so their verdict must not be asked for below.
        const bool as_matched =
            copies.empty() && std::ranges::all_of(links, [&](size_t i) {
                const Place &p = matcher_.places()[targets_[i].place];
                return p.quiet && zelvo_same_identity(zelvo_identity_of(v.opened()), p.identity);
            });
        const std::string why =
            as_matched ? std::string() : read_unlocked(v, [&](std::span<const uint8_t> chunk) {
                for (const Sink &w : written) {
                    w.bytes(chunk);
                }
                for (RomCheck &c : checks) {
                    c.bytes(chunk);
                }
            });
        // A failed read spoils all the copies and is tested first; a write error belongs to one
        // sink and leaves the others to finish.
        for (size_t k = 0; k < copies.size(); k++) {
            Target &t = targets_[copies[k]];
            if (!why.empty()) {
                fail(t, escape(s.path) + ": " + why);
            } else if (written[k].error() != 0) {
                fail(t, "cannot be written: " + engine::error_text(written[k].error()));
            } else {
                finish(copies[k], written[k], how_.how == How::move ? "move" : "copy");
            }
        }
        std::vector<size_t> refused;
        for (size_t k = 0; k < links.size(); k++) {
            Target &t = targets_[links[k]];
            if (!why.empty()) {
                fail(t, escape(s.path) + ": " + why);
                continue;
            }
            if (const char *differs = as_matched ? nullptr : checks[k].differs();
                differs != nullptr) {
                fail(t, escape(s.path) + ": its " + differs +
                            " differs from the catalogue's: it changed since the scan");
                continue;
            }
            const int error = link(v.fd(), t.path, t.folder);
            if (error == 0) {
                placed(t, "link");
            } else if (error == EEXIST) {
                // Another holder of the name may have the same bytes, so it is looked at before
                // being called a conflict. A name found free again is a failure, not a second try.
                look(t);
                if (t.state == State::absent) {
                    fail(t, "its name was taken and let go meanwhile");
                }
            } else if (error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP ||
                       error == ENOENT) {
                // No link to be had here (no /proc, a file system without
                // them, a file the system lets no one else link): a copy.
                if (!link_note_said_) {
                    report_.note(escape(t.path) + ": no hard link (" + engine::error_text(error) +
                                 "): copied, not linked, there and wherever else that is so");
                    link_note_said_ = true;
                }
                refused.push_back(links[k]);
            } else {
                fail(t, "cannot be linked: " + engine::error_text(error));
            }
        }
        // Round two works on the refused links alone; those linked, failed or in conflict are
        // already settled.
        copies = std::move(refused);
        links.clear();
    }
    const Unlocked closing(state_);
    v.close();
}

// Remembers the device of each folder asked about. A failed stat is not remembered, so a folder
// made later can still be found.
std::optional<dev_t> Organiser::device_of(const std::string &folder) {
    if (const auto it = devices_.find(folder); it != devices_.end()) {
        return it->second;
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        return std::nullopt;
    }
    devices_.emplace(folder, st.st_dev);
    return st.st_dev;
}

int Organiser::link(int fd, const std::string &path, const std::string &folder) {
    bool refused = false;
    // Read while state_ is still held, since other threads may change it during the link. Once one
    // call is refused the descriptor way is given up for the calls that follow.
    const bool by_descriptor = link_by_descriptor_;
    const int error = [&] {
        const Unlocked linking(state_);
        return link_as(fd, path, by_descriptor, &refused);
    }();
    if (refused) {
        link_by_descriptor_ = false;
    }
    if (error == 0) {
        written_in(folder);
    }
    return error;
}

// A set, so a folder that receives many names is synced once.
void Organiser::written_in(const std::string &folder) { unsynced_.insert(folder); }

bool Organiser::sync_written(size_t threads) {
    // The set is copied and emptied before state_ is let go, so folders written in during the sync
    // gather for the next call. A folder that fails is reported but not put back. Each thread
    // writes only its own slot of errors, and the reports follow in one thread.
    const std::vector<std::string> folders(unsynced_.begin(), unsynced_.end());
    unsynced_.clear();
    std::vector<int> errors(folders.size());
    {
        const Unlocked syncing(state_);
        on_threads(threads, folders.size(), [&](size_t i) { errors[i] = sync_folder(folders[i]); });
    }
    bool all = true;
    for (size_t i = 0; i < folders.size(); i++) {
        if (errors[i] != 0) {
            report_.failure(folders[i], "could not be synced (" + engine::error_text(errors[i]) +
                                            "): the names written in it may not be on the disk");
            all = false;
        }
    }
    return all;
}

void Organiser::write_members(Source &s, std::vector<size_t> &todo,
                              const std::vector<size_t> &strays) {
    const std::vector<Place> &places = matcher_.places();
    std::optional<engine::FileVersion> opened = open_source(s, todo, strays);
    if (!opened) {
        return;
    }
    engine::FileVersion &v = *opened;
    // One member may feed several targets, for instance whole for one and with its first bytes
    // dropped for another. The keys are views into the places and strays, which must stay put
    // while the maps are used.
    std::unordered_map<std::string_view, std::vector<size_t>> by_member;
    for (const size_t i : todo) {
        by_member[places[targets_[i].place].member].push_back(i);
    }
    std::unordered_map<std::string_view, size_t> stray_of;
    for (const size_t i : strays) {
        stray_of.emplace(strays_[i].member, i);
    }
    feed::MemberFeed feed(
        v.fd(), s.path, archive::archive_kind(s.path),
        [&](std::string_view name) { return by_member.contains(name) || stray_of.contains(name); },
        false, false);
    feed::Member m;
    auto next = [&] {
        const Unlocked reading(state_);
        return feed.next(m);
    };
    while (next()) {
        const auto it = by_member.find(m.name);
        const auto stray = stray_of.find(m.name);
        // Names are erased from the maps once served, so a repeated member ends up here and is
        // passed over.
        if (it == by_member.end() && stray == stray_of.end()) {
            continue;
        }
        std::vector<Sink> written;
        if (it != by_member.end()) {
            // The sinks stand in the order of it->second, and the loop after the read pairs them
            // by index.
            written.reserve(it->second.size());
            for (const size_t i : it->second) {
                written.push_back(sink(i));
            }
        }
        // An unknown member is written where its name holds nothing; else
        // its bytes are only seen, to be told from what is there.
        std::unique_ptr<Written> copy;
        Seen seen;
        if (stray != stray_of.end()) {
            const Stray &y = strays_[stray->second];
            struct stat there {};
            // With no copy made, for a dry run or a name already taken, settle_stray() gets null
            // and looks at the name instead.
            if (!how_.dry_run && lstat(y.path.c_str(), &there) != 0) {
                copy = std::make_unique<Written>(y.folder, y.base, 0);
            }
        }
        {
            const Unlocked reading(state_);
            while (feed.state() == feed::MemberFeed::State::reading) {
                const std::span<const uint8_t> chunk = feed.pull();
                for (const Sink &w : written) {
                    w.bytes(chunk);
                }
                seen.bytes(chunk);
                if (copy) {
                    copy->bytes(chunk);
                }
            }
        }
        // Damage may show only at the end, after the sinks have taken many bytes, so nothing is
        // finished or named before this is known.
        const bool damaged = feed.state() == feed::MemberFeed::State::damaged;
        if (it != by_member.end()) {
            for (size_t k = 0; k < it->second.size(); k++) {
                Target &t = targets_[it->second[k]];
                if (damaged) {
                    fail(t, escape(s.path) + ": " + escape(m.name) + ": " + feed.damage());
                } else if (written[k].error() != 0) {
                    fail(t, "cannot be written: " + engine::error_text(written[k].error()));
                } else {
                    finish(it->second[k], written[k], "extract");
                }
            }
            // A second member of that name is not the one the scan placed.
            by_member.erase(it);
        }
        if (stray != stray_of.end()) {
            Stray &y = strays_[stray->second];
            if (damaged) {
                fail(y, escape(s.path) + ": " + escape(m.name) + ": " + feed.damage());
            } else {
                y.seen = seen.rom();
                settle_stray(y, copy.get(), "unknown");
            }
            stray_of.erase(stray);
        }
    }
    // What is left in the maps was not met in the archive. If the feed broke off, its reason is
    // given for each; if it ended normally, the member has gone since the scan.
    const std::string &why = feed.failure();
    const std::string gone = why.empty() ? std::string("no longer in the archive") : why;
    for (const auto &[member, left] : by_member) {
        for (const size_t i : left) {
            fail(targets_[i], escape(s.path) + ": " + escape(member) + ": " + gone);
        }
    }
    for (const auto &[member, i] : stray_of) {
        fail(strays_[i], escape(s.path) + ": " + escape(member) + ": " + gone);
    }
}

}  // namespace zelvo::scan::organising
