#include "scan/organise/organiser.hpp"

namespace zelvo::scan::organising {

// Whether everything the place holds is in the set.
bool Organiser::covered(size_t place) const {
    return std::ranges::all_of(roms_of_place_[place], [&](uint32_t r) {
        const size_t t = target_of_rom_[r];
        return t != none && targets_[t].done();
    });
}

Organiser::Removal Organiser::remove(const Source &s) {
    Removal done;
    const std::vector<Place> &places = matcher_.places();
    for (const size_t p : s.places) {
        if (!covered(p)) {
            return done;
        }
    }
    if (!std::ranges::all_of(s.strays, [&](size_t i) { return strays_[i].done(); })) {
        return done;
    }
    // What the source holds now, not what the scan met: every image it
    // holds is read again and checked against each rom it was found as, and
    // an archive is kept when it holds any member the scan did not place.
    engine::FileVersion v = engine::FileVersion::open(AT_FDCWD, s.path.c_str(), true);
    // Kept for a failure, which the status tells, or for what it holds
    // beside the set, which is no failure.
    auto keep = [&](const std::string &why, bool failure = true) {
        done.why = failure ? why + ": not removed" : escape(s.path) + ": " + why + ": kept";
        done.failure = failure;
        return done;
    };
    if (!v) {
        return keep(!v.regular() ? "is no longer a regular file"
                                 : "cannot be read: " + v.failure().text);
    }
    // A file of the set itself (a run over the set) stays, whatever else
    // holds its bytes.
    for (const size_t p : s.places) {
        for (const uint32_t r : roms_of_place_[p]) {
            struct stat st {};
            const Target &t = targets_[target_of_rom_[r]];
            if (stat(t.path.c_str(), &st) == 0 && st.st_dev == v.opened().st_dev &&
                st.st_ino == v.opened().st_ino) {
                return done;
            }
        }
    }
    for (const size_t i : s.strays) {
        struct stat st {};
        if (stat(strays_[i].path.c_str(), &st) == 0 && st.st_dev == v.opened().st_dev &&
            st.st_ino == v.opened().st_ino) {
            return done;
        }
    }
    auto check_place = [&](size_t p, auto feed_bytes) {
        std::vector<RomCheck> checks;
        for (const uint32_t r : roms_of_place_[p]) {
            checks.emplace_back(catalogues_.roms[r], places[p].skip);
        }
        std::string why = feed_bytes([&](std::span<const uint8_t> chunk) {
            for (RomCheck &c : checks) {
                c.bytes(chunk);
            }
        });
        for (size_t k = 0; why.empty() && k < checks.size(); k++) {
            if (const char *differs = checks[k].differs(); differs != nullptr) {
                why = std::string("its ") + differs + " is no longer the catalogue's";
            }
        }
        return why;
    };
    if (!s.archive) {
        for (const size_t p : s.places) {
            const std::string why =
                check_place(p, [&](auto take) { return read_whole(v, buffer(), take); });
            if (!why.empty()) {
                return keep(why);
            }
        }
        for (const size_t i : s.strays) {
            RomCheck check(strays_[i].seen, 0);
            std::string why = read_whole(
                v, buffer(), [&](std::span<const uint8_t> chunk) { check.bytes(chunk); });
            if (why.empty() && check.differs() != nullptr) {
                why = "its bytes are no longer those copied";
            }
            if (!why.empty()) {
                return keep(why);
            }
        }
        if (v.verdict()) {
            return keep(engine::file_changed);
        }
    } else {
        std::unordered_map<std::string_view, std::vector<size_t>> by_member;
        for (const size_t p : s.places) {
            by_member[places[p].member].push_back(p);
        }
        std::unordered_map<std::string_view, size_t> stray_of;
        for (const size_t i : s.strays) {
            stray_of.emplace(strays_[i].member, i);
        }
        // The members read are those that hold bytes; an archive may hold
        // more (an empty file, a link), which the set does not. A zip's
        // directory names all it holds, so a zip goes when it holds nothing
        // else but folders; another kind's readers tell no more than the
        // members, and such an archive stays.
        const archive::ArchiveKind kind = archive::archive_kind(s.path);
        if (kind != archive::ArchiveKind::zip) {
            return keep("an archive of this kind may hold what no catalogue names, unseen", false);
        }
        {
            const archive::ZipDirectory d = archive::read_zip_directory(v.fd());
            const bool only_members =
                d.whole && d.failure.empty() &&
                std::ranges::all_of(d.members, [](const archive::ZipMember &m) {
                    return m.type == archive::ZipMember::Type::folder ||
                           (m.type == archive::ZipMember::Type::file && m.size != 0);
                });
            if (!only_members) {
                return keep("it holds what no catalogue names (an empty file, a link)", false);
            }
        }
        feed::MemberFeed feed(v.fd(), s.path, kind, nullptr, false, false);
        feed::Member m;
        while (feed.next(m)) {
            const auto it = by_member.find(m.name);
            const auto stray = stray_of.find(m.name);
            if (it == by_member.end() && stray == stray_of.end()) {
                return keep(escape(m.name) + " is in it and not in the set", false);
            }
            // Each place of the member (whole, and without its header) is
            // checked in the one read of it; an unknown one against what
            // was copied of it.
            std::vector<RomCheck> checks;
            if (it != by_member.end()) {
                for (const size_t p : it->second) {
                    for (const uint32_t r : roms_of_place_[p]) {
                        checks.emplace_back(catalogues_.roms[r], places[p].skip);
                    }
                }
            } else {
                checks.emplace_back(strays_[stray->second].seen, 0);
            }
            while (feed.state() == feed::MemberFeed::State::reading) {
                const std::span<const uint8_t> chunk = feed.pull();
                for (RomCheck &c : checks) {
                    c.bytes(chunk);
                }
            }
            if (feed.state() == feed::MemberFeed::State::damaged) {
                return keep(escape(m.name) + ": " + feed.damage());
            }
            for (RomCheck &c : checks) {
                if (const char *differs = c.differs(); differs != nullptr) {
                    return keep(escape(m.name) + ": its " + differs +
                                " is no longer the catalogue's");
                }
            }
        }
        const archive::Verdict verdict = feed.verdict(v.verdict());
        if (!verdict.failure.empty()) {
            return keep(verdict.failure);
        }
    }
    // Its name still leads to the version read: not to a link (which would
    // be removed in place of the file), nor to a file put there since.
    struct stat now {};
    if (lstat(s.path.c_str(), &now) != 0 ||
        !zelvo_same_identity(zelvo_identity_of(now), zelvo_identity_of(v.opened()))) {
        return keep("changed or replaced since it was read");
    }
    if (!how_.dry_run && unlink(s.path.c_str()) != 0) {
        return keep(engine::error_text(errno));
    }
    done.removed = true;
    return done;
}

void Organiser::remove_all(size_t threads) {
    // Each source is read again on its own, touching nothing shared: what
    // each tells is said after, in walk order.
    std::vector<Removal> done(sources_.size());
    {
        const Unlocked removing(state_);
        on_threads(threads, sources_.size(), [&](size_t i) { done[i] = remove(sources_[i]); });
    }
    for (size_t i = 0; i < done.size(); i++) {
        if (done[i].removed) {
            removed_++;
            report_.out("remove\t" + escape(sources_[i].path) + '\n');
        } else if (done[i].failure) {
            report_.failure(sources_[i].path, done[i].why);
        } else if (!done[i].why.empty()) {
            report_.note(done[i].why);
        }
    }
}

}  // namespace zelvo::scan::organising
