/*
 * Settles where each rom found and each unknown image goes, and whether its name is free, before
 * any source is copied. plan() makes a target of each rom that was found, gathers them into zips
 * where asked, and then groups the places by path into sources. Targets, zips, strays and sources
 * refer to one another by index into the organiser's vectors, so entries may be added but not
 * removed or reordered afterwards. look() and look_zip() then take targets from waiting to what
 * the disk, or in a dry run the plan so far, says of their names. order_clashes() needs the paths
 * and sources that plan() filled in.
 */
#include "scan/organise/organiser.hpp"

namespace zelvo::scan::organising {

// Whether two roms are known to be the same bytes: every sum both give
// agrees, and they share one at least.
bool same_bytes(const CatalogueRom &a, const CatalogueRom &b) {
    // Sizes can only rule a match out. Two roms of 1024 bytes with no sum in common are not known
    // to be the same.
    if (a.size && b.size && *a.size != *b.size) {
        return false;
    }
    bool shared = false;
    // A sum that one side lacks counts as agreement but leaves `shared` unset. If one rom gives
    // MD5 and CRC and the other only CRC, the CRC decides; if one gives only MD5 and the other
    // only SHA-1, nothing was compared and the answer is false.
    auto agree = [&](const auto &x, const auto &y) {
        if (x && y) {
            shared = true;
            return *x == *y;
        }
        return true;
    };
    // `shared` has to come last, since the calls before it are what set it.
    return agree(a.md5, b.md5) && agree(a.crc, b.crc) && agree(a.sha1, b.sha1) &&
           agree(a.sha256, b.sha256) && shared;
}

// Builds the tables in dependency order: holders by place, targets by game, sources by path, then
// the links from sources to targets and zips. A rom that was not found, or whose names make no
// file, gets no target and keeps `none` in target_of_rom_.
void Organiser::plan() {
    const std::vector<Place> &places = matcher_.places();
    target_of_rom_.assign(catalogues_.roms.size(), none);
    roms_of_place_.resize(places.size());
    for (uint32_t r = 0; r < catalogues_.roms.size(); r++) {
        // The reverse of holders(): one image may answer to several roms, in one DAT or in
        // several, and each is listed under its place.
        for (const size_t p : matcher_.holders(r)) {
            roms_of_place_[p].push_back(r);
        }
    }
    for (const Catalogue &dat : catalogues_.dats) {
        const std::optional<std::string> dat_name = file_name_of(dat.name);
        for (uint32_t g = dat.first_game; g < dat.first_game + dat.game_count; g++) {
            const CatalogueGame &game = catalogues_.games[g];
            const std::optional<std::string> game_name = file_name_of(game.name);
            const size_t first_target = targets_.size();
            for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
                const std::span<const size_t> holders = matcher_.holders(r);
                if (holders.empty()) {
                    continue;
                }
                const CatalogueRom &rom = catalogues_.roms[r];
                const std::optional<std::string> rom_name = file_name_of(rom.name);
                Target t;
                t.rom = r;
                t.place = holders[0];
                const Place &from = places[t.place];
                (how_.keep_headers ? t.kept : t.drop) = from.skip;
                if (!dat_name || !game_name || !rom_name) {
                    report_.failure(dat.file, rom_label(r) +
                                                  ": names no file (an empty name, '.' or "
                                                  "'..'): not placed");
                    failed_++;
                    continue;
                }
                t.folder = how_.out + '/' + *dat_name;
                if (how_.zip) {
                    t.base = *game_name + ".zip";
                    t.member = *rom_name;
                } else {
                    // This counts the roms the DAT lists, not those found: a game of three roms
                    // with one found still gets its own folder, so a later run that finds the
                    // others puts them beside it.
                    if (game.rom_count > 1) {
                        t.folder += '/' + *game_name;
                    }
                    t.base = *rom_name;
                }
                t.path = t.folder + '/' + t.base;
                // The index is taken before the push, so it is the one the target is about to
                // have.
                target_of_rom_[r] = targets_.size();
                targets_.push_back(std::move(t));
            }
            // plan_zip() reads the target at `first_target`, so a game that gave no target must
            // not reach it.
            if (how_.zip && first_target != targets_.size()) {
                plan_zip(first_target);
            }
        }
    }
    // The sources in walk order, each read once for all it holds.
    std::unordered_map<std::string, size_t> source_of;
    std::vector<size_t> source_of_place(places.size());
    for (size_t p = 0; p < places.size(); p++) {
        // The index offered is that of the source about to be added, and it is ignored when the
        // path is known already. Places of one archive thus meet in one source.
        const auto [it, added] = source_of.try_emplace(places[p].path, sources_.size());
        if (added) {
            Source &added_source = sources_.emplace_back();
            added_source.path = places[p].path;
            added_source.archive = places[p].in_archive;
        }
        sources_[it->second].places.push_back(p);
        source_of_place[p] = it->second;
    }
    if (how_.unknown) {
        plan_strays(source_of);
    }
    for (size_t t = 0; t < targets_.size(); t++) {
        const size_t source = source_of_place[targets_[t].place];
        targets_[t].source = source;
        Source &from = sources_[source];
        from.targets.push_back(t);
        const size_t z = targets_[t].zip;
        // `pending` counts sources, not roms: a zip whose five roms come from two archives has 2
        // pending. Counting a source twice would leave the zip waiting for a read that never
        // comes.
        if (z != none && std::ranges::find(from.zips, z) == from.zips.end()) {
            from.zips.push_back(z);
            zips_[z].pending++;
        }
    }
    if (how_.zip) {
        staged_.resize(targets_.size());
    }
}

// Makes a stray of each unknown image, and a source for a file that has none yet. It tells
// archives that hold a rom by their `places`, so those must be filled in first.
void Organiser::plan_strays(std::unordered_map<std::string, size_t> &source_of) {
    const std::string &dir = *how_.unknown;
    auto base_of = [](const std::string &path) {
        const size_t slash = path.rfind('/');
        return file_name_of(slash == std::string::npos ? path : path.substr(slash + 1));
    };
    std::unordered_set<std::string> members_taken;
    // A file in DIR already is where it belongs: a run over DIR moves nothing
    // of it around (one extracted before, named ARCHIVE/MEMBER, included).
    std::string_view root = dir;
    while (root.size() > 1 && root.back() == '/') {
        root.remove_suffix(1);
    }
    // The slash at the end keeps "set2/a.bin" from passing as inside "set". Given "set//", the
    // loop above leaves "set" and this makes "set/"; the root stays "/".
    const std::string inside = std::string(root) + (root == "/" ? "" : "/");
    for (const Place &u : matcher_.unknown_places()) {
        if (u.path.starts_with(inside)) {
            strays_in_place_++;
            say("in place", u.path, where_of(u));
            continue;
        }
        const auto it = source_of.find(u.path);
        // An archive that holds a rom gives its other members one by one;
        // any other file goes whole, an archive as the archive it is.
        const bool member =
            u.in_archive && it != source_of.end() && !sources_[it->second].places.empty();
        if (!member && it != source_of.end()) {
            continue;  // the whole archive, for one of its members before
        }
        // A path cannot contain a NUL byte, so the joined key cannot confuse one path and member
        // with another pair.
        if (member && !members_taken.insert(u.path + '\0' + u.member).second) {
            continue;  // a second member of one name, which no reader tells apart
        }
        size_t source = 0;
        if (member) {
            source = it->second;
        } else {
            // This source has no places, which is how the next unknown member of the same archive
            // is recognised above and passed over. `archive` stays false even for an archive,
            // since the file goes whole.
            source = sources_.size();
            source_of.emplace(u.path, source);
            sources_.emplace_back().path = u.path;
        }
        Stray y;
        y.source = source;
        y.in_archive = member;
        y.member = member ? u.member : std::string();
        std::optional<std::string> base = base_of(u.path);
        y.folder = dir;
        if (member && base) {
            // ARCHIVE/MEMBER, the member's folders kept, each name made safe.
            y.folder += '/' + *base;
            std::vector<std::string> parts;
            // Splits the member's name at its slashes, dropping empty and "." parts: "a//./b.bin"
            // gives "a" and "b.bin". A ".." part makes no file name, which empties `base` and ends
            // the loop, so no member can climb out of its folder.
            for (size_t at = 0; base && at <= u.member.size();) {
                const size_t slash = std::min(u.member.find('/', at), u.member.size());
                const std::string_view part = std::string_view(u.member).substr(at, slash - at);
                if (!part.empty() && part != ".") {
                    base = file_name_of(part);
                    parts.push_back(base.value_or(std::string()));
                }
                at = slash + 1;
            }
            // A name such as "" or "./" leaves no parts, and `base` still holds the archive's
            // name: without this the member would be written under that name.
            if (parts.empty()) {
                base.reset();
            }
            for (size_t k = 0; base && k + 1 < parts.size(); k++) {
                y.folder += '/' + parts[k];
            }
            if (base) {
                base = parts.back();
            }
        }
        // The index is recorded before the stray exists, so every path from here must reach the
        // push below. A stray without a usable name is therefore kept too, as failed, which
        // order_clashes() passes over.
        sources_[source].strays.push_back(strays_.size());
        if (!base) {
            y.state = State::failed;
            strays_failed_++;
            report_.failure(u.path,
                            (member ? escape(u.member) + ": " : std::string()) +
                                "its name makes no file (an empty name, '.' or '..'): not copied");
        }
        y.base = base.value_or(std::string());
        y.path = y.folder + '/' + y.base;
        strays_.push_back(std::move(y));
    }
}

// Takes the targets from `first` to the end as one game's, so it must run before the next game
// adds its own. They share folder, base and path, and at least one must exist.
void Organiser::plan_zip(size_t first) {
    ZipGame z;
    z.folder = targets_[first].folder;
    z.base = targets_[first].base;
    z.path = targets_[first].path;
    for (size_t i = first; i < targets_.size(); i++) {
        targets_[i].zip = zips_.size();
        z.members.push_back(i);
    }
    // Equal names become neighbours, which is all the loop below compares. The stable sort keeps
    // catalogue order among them, so the rom listed first gets the member.
    std::ranges::stable_sort(z.members, {},
                             [&](size_t i) -> const std::string & { return targets_[i].member; });
    // Two roms of one name: one member, when the catalogue tells they are
    // the same bytes; else the later cannot be in the zip.
    std::vector<size_t> unique;
    for (const size_t i : z.members) {
        Target &t = targets_[i];
        // Each is compared with the last name's leader, not with the target just before it. For
        // members a, b, b the third target rides on the second if their bytes are known to be the
        // same, and is a conflict otherwise.
        if (unique.empty() || targets_[unique.back()].member != t.member) {
            unique.push_back(i);
        } else if (same_bytes(catalogues_.roms[targets_[unique.back()].rom],
                              catalogues_.roms[t.rom])) {
            z.riders.emplace_back(i, unique.back());
        } else {
            conflict(t, "its member " + escape(t.member) + " holds " +
                            rom_label(targets_[unique.back()].rom) + ", not " + rom_label(t.rom) +
                            ": left out");
        }
    }
    z.members = std::move(unique);
    zips_.push_back(std::move(z));
}

// Called with the state lock held, which is let go only while the file is read. `absent` is the
// one outcome that leaves the target still to be written.
void Organiser::look(Target &t) {
    const CatalogueRom &rom = catalogues_.roms[t.rom];
    // A dry run leaves the disk as it was, so a name that an earlier target would have taken still
    // looks free there; planned_ answers for it.
    if (how_.dry_run) {
        // Written already, had this been no dry run.
        if (const auto it = planned_.find(t.path); it != planned_.end()) {
            if (same_bytes(catalogues_.roms[it->second], rom)) {
                in_place(t);
            } else {
                t.state = State::conflict;
                conflicts_++;
                say(t, "conflict");
                report_.failure(t.path, "would hold " + rom_label(it->second) + ", not " +
                                            rom_label(t.rom) + ": left as it is");
            }
            return;
        }
    }
    const Looked l = [&] {
        const Unlocked reading(state_);
        // Checked with `kept`, not `drop`: a header kept is in the target file and must be passed
        // over, while one taken off was never written there.
        return look_at(t.path, rom, t.kept, buffer());
    }();
    switch (l.found) {
        case AtTarget::nothing:
            t.state = State::absent;
            break;
        case AtTarget::right:
            in_place(t);
            break;
        case AtTarget::other:
            t.state = State::conflict;
            conflicts_++;
            say(t, "conflict");
            report_.failure(t.path, l.why + ", not " + rom_label(t.rom) + ": left as it is");
            break;
        case AtTarget::unreadable:
            fail(t, "cannot be looked at: " + l.why);
            break;
    }
}

// Settles a whole game at once, since its zip is kept, replaced or left alone as one file. Where
// the zip is absent or incomplete, members become absent, and only a dry run goes on to settle
// them here.
void Organiser::look_zip(ZipGame &z) {
    z.looked = true;
    // Riders are settled after the members, because each takes its outcome from its leader's
    // state.
    auto each = [&](auto act) {
        for (const size_t i : z.members) {
            act(targets_[i]);
        }
        settle_riders(z);
    };
    if (how_.dry_run) {
        if (const auto it = planned_.find(z.path); it != planned_.end()) {
            each([&](Target &t) {
                conflict(t, "would be the zip of " + rom_label(it->second) + ", not of " +
                                rom_label(t.rom) + ": left as it is");
            });
            return;
        }
    }
    const core::Fd fd(zelvo_open_regular(AT_FDCWD, z.path.c_str(), false, &z.st));
    if (fd.get() == zelvo_not_regular) {
        each([&](Target &t) { conflict(t, "is no regular file, not " + rom_label(t.rom)); });
        return;
    }
    // A missing zip is no failure: it falls through with `held` empty and `replace` false, so
    // every member is still to be written.
    if (!fd && errno != ENOENT) {
        const std::string why = "cannot be looked at: " + engine::error_text(errno);
        each([&](Target &t) { fail(t, why); });
        return;
    }
    if (fd) {
        std::vector<std::string> names;
        std::vector<RomCheck> checks;
        // `names` and `checks` run in parallel, in the byte order of z.members.
        for (const size_t i : z.members) {
            names.push_back(targets_[i].member);
            checks.emplace_back(catalogues_.roms[targets_[i].rom], targets_[i].kept);
        }
        ZipLook l = look_at_zip(fd.get(), names, checks, buffer());
        if (l.holds == ZipLook::Holds::all) {
            each([&](Target &t) { in_place(t); });
            return;
        }
        if (l.holds == ZipLook::Holds::other) {
            each([&](Target &t) {
                conflict(t, l.why + ", not only " + rom_label(t.rom) +
                                " and the other roms of its game found: left as it is");
            });
            return;
        }
        z.replace = true;
        z.held = std::move(l.held);
    }
    for (const size_t i : z.members) {
        targets_[i].state = State::absent;
    }
    if (how_.dry_run) {
        // Any member's rom would do to name the game in a later conflict. The first exists, as the
        // first target in sorted order always leads its name.
        planned_.emplace(z.path, targets_[z.members[0]].rom);
        each([&](Target &t) { zipped(t, z); });
    }
}

void Organiser::in_place(Target &t) {
    t.state = State::in_place;
    in_place_++;
    say(t, "in place");
}

void Organiser::zipped(Target &t, const ZipGame &z) {
    // The binary search needs `held` in byte order.
    if (std::ranges::binary_search(z.held, t.member)) {
        in_place(t);
    } else {
        placed(t, "zip");
    }
}

// A rider whose leader was just placed counts as in place, since its bytes are there under the
// same name. While the leader is waiting or absent the rider is left alone. Each call counts and
// reports again, so it belongs after the leaders' states are final.
void Organiser::settle_riders(const ZipGame &z) {
    for (const auto &[rider, leader] : z.riders) {
        Target &t = targets_[rider];
        const Target &l = targets_[leader];
        if (l.done()) {
            in_place(t);
        } else if (l.state == State::conflict) {
            conflict(t, "holds other files, not " + rom_label(t.rom) + ": left as it is");
        } else if (l.state == State::failed) {
            fail(t, "its member " + escape(t.member) + " was not written");
        }
    }
}

void Organiser::order_clashes() {
    // Each name, with whose it is (a target, a game's zip, an unknown
    // image) and the sources that would write it.
    struct Claim {
        size_t owner;
        bool shared = false;
        std::vector<size_t> sources;
    };
    // The keys are views of paths inside targets_, zips_ and strays_, so none of these may change
    // while the map is in use.
    std::unordered_map<std::string_view, Claim> claims;
    auto claim = [&](std::string_view path, size_t owner, size_t source) {
        Claim &c = claims.try_emplace(path, Claim{owner, false, {}}).first->second;
        c.shared = c.shared || c.owner != owner;
        c.sources.push_back(source);
    };
    for (size_t s = 0; s < sources_.size(); s++) {
        for (const size_t i : sources_[s].targets) {
            const Target &t = targets_[i];
            if (t.state == State::waiting) {
                // Owners are numbered in one range: targets, then zips, then strays. With 10
                // targets and 3 zips, zip 0 is 10 and stray 0 is 13. All members of a zip claim it
                // as one owner, so several sources filling one zip are no clash.
                claim(t.zip != none ? zips_[t.zip].path : t.path,
                      t.zip != none ? targets_.size() + t.zip : i, s);
            }
        }
        for (const size_t i : sources_[s].strays) {
            if (strays_[i].state == State::waiting) {
                claim(strays_[i].path, targets_.size() + zips_.size() + i, s);
            }
        }
    }
    for (const auto &[path, c] : claims) {
        if (c.shared) {
            // Every claimant is marked, the first included: were it left among the unordered
            // sources, which one took the name would depend on the threads.
            for (const size_t source : c.sources) {
                sources_[source].ordered = true;
            }
        }
    }
}

}  // namespace zelvo::scan::organising
