#include "scan/organise/organiser.hpp"

namespace zelvo::scan {

std::optional<std::string> file_name_of(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    static constexpr std::string_view refused = "/\\:*?\"<>|";
    std::string out(name);
    for (char &c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || refused.find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); i--) {
        out[i - 1] = '_';
    }
    return out;
}

namespace organising {

void Organiser::work(const std::vector<size_t> &order, size_t &next) {
    while (next < order.size()) {
        Source &s = sources_[order[next++]];
        write(s);
        // A game's zip as soon as every source of its roms was read, so that
        // few members wait on the disk at once.
        for (const size_t z : s.zips) {
            if (--zips_[z].pending == 0 && !how_.dry_run) {
                assemble(zips_[z]);
            }
        }
        s.written = true;
        print_written();
    }
}

void Organiser::write_all(const std::vector<size_t> &order, size_t threads) {
    size_t next = 0;
    std::vector<std::exception_ptr> failures(std::max<size_t>(threads, 1));
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < threads && i < order.size(); i++) {
        try {
            helpers.emplace_back([this, &order, &next, &failure = failures[i]] {
                try {
                    const std::lock_guard lock(state_);
                    work(order, next);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error &) {
            break;  // the threads made do the work
        }
    }
    try {
        work(order, next);
    } catch (...) {
        failures[0] = std::current_exception();
    }
    {
        const Unlocked waiting(state_);
        for (std::thread &t : helpers) {
            t.join();
        }
    }
    for (const std::exception_ptr &failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

int Organiser::run() {
    const std::lock_guard lock(state_);
    plan();
    if (!how_.dry_run && mkdir(how_.out.c_str(), 0777) != 0 && errno != EEXIST) {
        report_.failure(how_.out,
                        "cannot be made: " + engine::error_text(errno) + ": nothing placed");
        return 1;
    }
    // A dry run goes in walk order, as it tells the names each would take;
    // a run writes the sources on as many threads as the scan had, but for
    // those whose names meet, which go one by one after, in walk order.
    order_clashes();
    std::vector<size_t> free;
    std::vector<size_t> ordered;
    for (size_t s = 0; s < sources_.size(); s++) {
        (sources_[s].ordered || how_.dry_run ? ordered : free).push_back(s);
    }
    // Zipped, a source takes as long as its deflate, which its size tells:
    // those larger than the mean go first, so that the last any thread takes
    // are small and the threads end together, where an image of 4 MiB
    // deflated last kept the others waiting for it. A copy's time is the
    // disk's, which walk order keeps busier.
    if (how_.zip && !free.empty()) {
        std::vector<uint64_t> bytes(sources_.size());
        for (const Target &t : targets_) {
            bytes[t.source] += catalogues_.roms[t.rom].size.value_or(0);
        }
        uint64_t total = 0;
        for (const size_t s : free) {
            total += bytes[s];
        }
        const uint64_t mean = total / free.size();
        std::stable_partition(free.begin(), free.end(), [&](size_t s) { return bytes[s] > mean; });
    }
    printed_ = 0;
    write_all(free, how_.jobs);
    write_all(ordered, 1);
    printed_ = std::numeric_limits<size_t>::max();
    // Before any source goes, the names must be on the disk as well.
    unsynced_left_ = !sync_written(how_.jobs);
    // Duplicates: images that are the first holder of no rom they hold.
    std::vector<bool> first(matcher_.places().size());
    for (const Target &t : targets_) {
        first[t.place] = true;
    }
    for (size_t p = 0; p < first.size(); p++) {
        if (!first[p] && !roms_of_place_[p].empty()) {
            duplicates_++;
            const size_t t = target_of_rom_[roms_of_place_[p][0]];
            say("duplicate", t != none ? targets_[t].path : std::string(), where(p));
        }
    }
    // Without DIR, the unknown images are named where they stay.
    if (!how_.unknown) {
        for (const Place &u : matcher_.unknown_places()) {
            say("unknown", {}, where_of(u));
        }
    }
    if (how_.how == How::move && !unsynced_left_) {
        remove_all(how_.jobs);
    }
    auto count = [](uint64_t n, const char *one, const char *many) {
        return std::to_string(n) + ' ' + (n == 1 ? one : many);
    };
    report_.flush();
    report_.note(
        escape(how_.out) + (how_.dry_run ? " (a dry run: nothing changed): " : ": ") +
        std::to_string(placed_) + (how_.dry_run ? " to place, " : " placed, ") +
        std::to_string(in_place_) + " already in place, " +
        count(conflicts_, "conflict", "conflicts") + ", " + std::to_string(failed_) +
        " not placed for a failure; " + count(duplicates_, "duplicate", "duplicates") + ", " +
        std::to_string(matcher_.unknown()) + " unknown" +
        (how_.unknown ? "; " + escape(*how_.unknown) + ": " + std::to_string(strays_placed_) +
                            (how_.dry_run ? " unknown to place, " : " unknown placed, ") +
                            std::to_string(strays_in_place_) + " already in place, " +
                            count(stray_conflicts_, "conflict", "conflicts") + ", " +
                            std::to_string(strays_failed_) + " not placed for a failure"
                      : std::string()) +
        (how_.how == How::move ? "; " + std::to_string(removed_) +
                                     (how_.dry_run ? " sources to remove" : " sources removed")
                               : std::string()));
    return conflicts_ != 0 || failed_ != 0 || stray_conflicts_ != 0 || strays_failed_ != 0 ||
                   unsynced_left_ || report_.failed()
               ? 1
               : 0;
}

}  // namespace organising

int organise(const Matcher &matcher, const Organising &how, Report &report) {
    return organising::Organiser(matcher, how, report).run();
}

}  // namespace zelvo::scan
