/*
 * Makes the output lines of an Organiser and lets them out in the order of sources_, though
 * sources may finish in another. Lines about a Target or Stray pass through say_for, which keeps
 * them with their source until print_written reaches it. fail and conflict also set the target's
 * state and count it, which the summary and exit status of run rest on.
 */
#include "scan/organise/organiser.hpp"

namespace zelvo::scan::organising {

// Where an image is, as its hash lines have it.
std::string where_of(const Place &p) {
    return p.in_archive ? escape(p.path) + '\t' + escape(p.member) : escape(p.path);
}

std::string Organiser::where(size_t place) const { return where_of(matcher_.places()[place]); }

std::string Organiser::where(const Stray &y) const {
    const std::string &path = sources_[y.source].path;
    return y.in_archive ? escape(path) + '\t' + escape(y.member) : escape(path);
}

std::string Organiser::rom_label(uint32_t rom) const {
    const CatalogueRom &r = catalogues_.roms[rom];
    const CatalogueGame &g = catalogues_.games[r.game];
    return escape(catalogues_.dats[g.dat].name) + ": " + escape(g.name) + ": " + escape(r.name);
}

void Organiser::say(std::string_view action, const std::string &target, const std::string &source) {
    std::string line(action);
    line += '\t';
    line += escape(target);
    line += '\t';
    line += source;
    line += '\n';
    report_.out(line);
}

void Organiser::say(const Target &t, std::string_view action) {
    say_for(t.source, std::string(action) + '\t' + escape(t.path) + '\t' + where(t.place) + '\n');
}

void Organiser::say(const Stray &y, std::string_view action) {
    say_for(y.source, std::string(action) + '\t' + escape(y.path) + '\t' + where(y) + '\n');
}

void Organiser::say_for(size_t source, const std::string &line) {
    // A line waits while printed_ has not passed its source; afterwards, as when run has set
    // printed_ to the maximum, it goes straight out.
    if (printed_ <= source && printed_ < sources_.size()) {
        sources_[source].lines += line;
    } else {
        report_.out(line);
    }
}

void Organiser::print_written() {
    // A source's lines wait for the zips of its games as well.
    auto out = [&](const Source &s) {
        return s.written &&
               std::ranges::all_of(s.zips, [&](size_t z) { return zips_[z].pending == 0; });
    };
    // Stops at the first source not ready: if source 1 ends before 0, nothing goes out until 0 is
    // ready, then both do.
    while (printed_ < sources_.size() && out(sources_[printed_])) {
        report_.out(sources_[printed_].lines);
        std::string().swap(sources_[printed_].lines);
        printed_++;
    }
}

void Organiser::fail(Target &t, const std::string &why) {
    std::string from = where(t.place);
    // where parts archive and member with a tab, which becomes a space inside this sentence.
    std::replace(from.begin(), from.end(), '\t', ' ');
    report_.failure(t.path, why + "; " + rom_label(t.rom) + " not placed from " + from);
    t.state = State::failed;
    failed_++;
    if (!staged_.empty()) {
        // The index comes from t's address, so t has to be an element of targets_, not a copy.
        staged_[static_cast<size_t>(&t - targets_.data())].reset();
    }
}

void Organiser::conflict(Target &t, const std::string &why) {
    t.state = State::conflict;
    conflicts_++;
    say(t, "conflict");
    report_.failure(t.path, why);
}

}  // namespace zelvo::scan::organising
