/*
 * Puts unknown images under their own names and records how each one ended. write_stray_file()
 * reads a loose source, noting what its bytes are in y.seen while it may copy them, then links the
 * source or hands the copy to settle_stray(). That either finishes the copy under its name or,
 * having no copy, has look() judge what the name already holds. The outcome goes through settled()
 * or fail(), which set the state and the counters; look() alone leaves a free name as absent, for
 * its caller to deal with.
 */
#include "scan/organise/organiser.hpp"

namespace zelvo::scan::organising {

void Organiser::fail(Stray &y, const std::string &why) {
    std::string from = where(y);
    std::replace(from.begin(), from.end(), '\t', ' ');
    report_.failure(y.path, why + "; an unknown image not copied from " + from);
    y.state = State::failed;
    strays_failed_++;
}

void Organiser::look(Stray &y) {
    // In a dry run an image planned earlier is not on the disk, so two sources bound for one name
    // can only be told apart through planned_strays_, which is asked before the disk.
    if (how_.dry_run) {
        if (const auto it = planned_strays_.find(y.path); it != planned_strays_.end()) {
            if (same_bytes(it->second, y.seen)) {
                settled(y, State::in_place, "in place");
            } else {
                settled(y, State::conflict, "conflict");
                report_.failure(y.path, "would hold another unknown image: left as it is");
            }
            return;
        }
    }
    const Looked l = [&] {
        const Unlocked reading(state_);
        return look_at(y.path, y.seen, 0, buffer());
    }();
    switch (l.found) {
        case AtTarget::nothing:
            y.state = State::absent;
            break;
        case AtTarget::right:
            settled(y, State::in_place, "in place");
            break;
        case AtTarget::other:
            settled(y, State::conflict, "conflict");
            report_.failure(y.path,
                            l.why + ", not the unknown image " + where(y) + ": left as it is");
            break;
        case AtTarget::unreadable:
            fail(y, "cannot be looked at: " + l.why);
            break;
    }
}

// A null w means that no copy was made and the name is only looked at. y.seen must be filled in
// before the call, as both ways compare against it.
void Organiser::settle_stray(Stray &y, Written *w, std::string_view action) {
    if (w == nullptr) {
        look(y);
        if (y.state == State::absent && how_.dry_run) {
            planned_strays_.emplace(y.path, y.seen);
            settled(y, State::placed, action);
        } else if (y.state == State::absent) {
            fail(y, "its name was taken and let go meanwhile");
        }
        return;
    }
    if (w->error() != 0) {
        fail(y, "cannot be written: " + engine::error_text(w->error()));
        return;
    }
    RomCheck check(y.seen, 0);
    const std::string why = [&] {
        const Unlocked writing(state_);
        return w->finish(y.path, check, buffer());
    }();
    if (why == name_taken) {
        // The name was taken during the copy, so it is judged as one found taken. Passing null
        // keeps this call from coming back here.
        settle_stray(y, nullptr, action);
    } else if (!why.empty()) {
        fail(y, why);
    } else {
        written_in(y.folder);
        settled(y, State::placed, action);
    }
}

// A state other than placed or in_place is counted as a conflict, so a failure has to go through
// fail(), which has its own counter.
void Organiser::settled(Stray &y, State state, std::string_view action) {
    y.state = state;
    (state == State::placed     ? strays_placed_
     : state == State::in_place ? strays_in_place_
                                : stray_conflicts_)++;
    say(y, action);
}

void Organiser::write_stray_file(Source &s) {
    Stray &y = strays_[s.strays.front()];
    std::optional<engine::FileVersion> opened = open_source(s, {}, s.strays);
    if (!opened) {
        return;
    }
    engine::FileVersion &v = *opened;
    // Its name is looked at once its bytes are known: what is there may
    // be the very image, put there by a run before.
    struct stat there {};
    // A dry run treats the name as taken, so nothing is copied or linked, yet the source is still
    // read to fill y.seen.
    const bool taken = how_.dry_run || lstat(y.path.c_str(), &there) == 0;
    struct stat folder {};
    const bool linked = !taken && how_.how == How::link && stat(y.folder.c_str(), &folder) == 0 &&
                        folder.st_dev == v.opened().st_dev;
    std::unique_ptr<Written> w;
    if (!taken && !linked) {
        w = std::make_unique<Written>(y.folder, y.base, 0);
    }
    Seen seen;
    std::string why = read_unlocked(v, [&](std::span<const uint8_t> chunk) {
        seen.bytes(chunk);
        if (w) {
            w->bytes(chunk);
        }
    });
    if (!why.empty()) {
        fail(y, escape(s.path) + ": " + why);
        return;
    }
    y.seen = seen.rom();
    if (!linked) {
        settle_stray(y, w.get(), "unknown");
        return;
    }
    const int error = link(v.fd(), y.path, y.folder);
    if (error == 0) {
        settled(y, State::placed, "unknown");
        return;
    }
    if (error == EEXIST) {
        settle_stray(y, nullptr, "unknown");
        return;
    }
    // No link to be had here: a copy, read again.
    Written copy(y.folder, y.base, 0);
    // This copy is checked against y.seen from the first read, so the two reads have to agree.
    why = read_unlocked(v, [&](std::span<const uint8_t> chunk) { copy.bytes(chunk); });
    if (!why.empty()) {
        fail(y, escape(s.path) + ": " + why);
        return;
    }
    settle_stray(y, &copy, "unknown");
}

}  // namespace zelvo::scan::organising
