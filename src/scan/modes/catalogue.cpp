#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/file.hpp"
#include "scan/catalogue/dat.hpp"
#include "scan/catalogue/match.hpp"
#include "scan/catalogue/report_forms.hpp"
#include "scan/lists/atomic_file.hpp"
#include "scan/lists/listfmt.hpp"
#include "scan/modes/mode.hpp"
#include "scan/modes/scan.hpp"
#include "scan/organise/organise.hpp"

namespace zelvo::scan {

namespace {

// A report or fixdat, checked before the walk so that a path that cannot be
// written stops the run before its work, and written whole after it.
class Output {
  public:
    Output(const std::optional<std::string> &path, std::string_view tag) : path_(path) {
        if (path_) {
            const int error = file_.prepare(*path_, tag);
            error_ = error != 0 ? engine::error_text(error) : std::string();
        }
    }

    bool wanted() const { return path_.has_value(); }
    const std::string &path() const { return *path_; }
    const std::string &error() const { return error_; }

    // Empty, or why the text is not all there.
    std::string write(const std::string &text) {
        const int error = file_.write(text);
        return error != 0 ? engine::error_text(error) : std::string();
    }

  private:
    const std::optional<std::string> &path_;
    WholeFile file_;
    std::string error_;
};

// Why some of a catalogue's roms are not looked for: a rom with no hash may
// be an oversight of the DAT's, one marked nodump is known to have no good
// dump, and the two are told apart so that the first can be looked into.
std::string unmatchable_note(const Catalogues &catalogues, const Catalogue &dat) {
    size_t nodump = 0;
    for (uint32_t g = dat.first_game; g < dat.first_game + dat.game_count; g++) {
        const CatalogueGame &game = catalogues.games[g];
        for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
            nodump += catalogues.roms[r].nodump ? 1u : 0u;
        }
    }
    const size_t hashless = dat.unmatchable - nodump;
    std::string note = escape(dat.name) + ": ";
    if (hashless != 0) {
        note += std::to_string(hashless) + (hashless == 1 ? " rom has" : " roms have") +
                " no md5, sha1 or sha256, nor crc and size: not looked for";
        if (nodump != 0) {
            note += "; " + std::to_string(nodump) + (nodump == 1 ? " more is" : " more are") +
                    " known to have no good dump";
        }
    } else {
        note += std::to_string(nodump) + (nodump == 1 ? " rom is" : " roms are") +
                " known to have no good dump: not looked for";
    }
    return note;
}

// While a set is organised, its actions are the run's lines: the scan's hash
// lines are left out, as --names leaves them out for its own.
class Unprinted final : public Namer {
  public:
    explicit Unprinted(Matcher &matcher) : matcher_(matcher) {}
    bool needs_sums() const override { return matcher_.needs_sums(); }
    sums::Wanted sums_for(std::string_view name, std::optional<uint64_t> size) const override {
        return matcher_.sums_for(name, size);
    }
    bool take(const Outcome &o, std::string &out) override {
        (void)matcher_.take(o, out);
        return true;
    }

  private:
    Matcher &matcher_;
};

// OUT made, and open to new names, before the walk: a set that cannot be
// written stops the run before its work. Empty, or why not.
std::string prepare_set(const std::string &out) {
    if (mkdir(out.c_str(), 0777) != 0 && errno != EEXIST) {
        return engine::error_text(errno);
    }
    struct stat st {};
    if (stat(out.c_str(), &st) != 0) {
        return engine::error_text(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return "is no folder";
    }
    return access(out.c_str(), W_OK | X_OK) == 0 ? std::string() : engine::error_text(errno);
}

}  // namespace

int run_catalogue(const Settings &settings) {
    const Options &options = settings.options;
    Report &report = settings.report;
    Catalogues catalogues;
    for (const std::string &dat : options.dats) {
        if (const std::string why = catalogues.load(dat); !why.empty()) {
            report.note(why);
            return 2;
        }
    }
    for (const std::string &rules : options.header_rules) {
        std::string warning;
        if (const std::string why = catalogues.load_header_rules(rules, warning); !why.empty()) {
            report.note(why);
            return 2;
        }
        if (!warning.empty()) {
            report.note(warning);
        }
    }
    catalogues.index();
    for (const std::string &note : catalogues.unloaded_rules()) {
        report.note(note);
    }
    for (const Catalogue &dat : catalogues.dats) {
        if (dat.unmatchable != 0) {
            report.note(unmatchable_note(catalogues, dat));
        }
    }
    Output report_file(options.report, "report");
    Output fixdat(options.fixdat, "fixdat");
    for (const Output *o : {&report_file, &fixdat}) {
        if (o->wanted() && !o->error().empty()) {
            report.note(escape(o->path()) + ": " + o->error());
            return 2;
        }
    }
    if (options.organise && !options.dry_run) {
        if (const std::string why = prepare_set(*options.organise); !why.empty()) {
            report.failure(*options.organise, "cannot hold the set: " + why);
            return 1;
        }
        if (options.unknown) {
            if (const std::string why = prepare_set(*options.unknown); !why.empty()) {
                report.failure(*options.unknown, "cannot hold the unknown images: " + why);
                return 1;
            }
        }
    }
    Matcher matcher(catalogues, options.names, &report);
    if (options.organise || options.report) {
        matcher.keep_unknown();
    }
    Unprinted unprinted(matcher);
    int status = scan_paths(settings, options.organise ? static_cast<Namer *>(&unprinted)
                                                       : static_cast<Namer *>(&matcher));
    if (report.broken()) {
        return status;
    }
    report.flush();  // the summary follows the lines it sums up
    for (const std::string &line : matcher.summary()) {
        report.note(line);
    }
    auto save = [&](Output &o, auto write) {
        if (!o.wanted()) {
            return;
        }
        std::string text;
        write(text);
        if (const std::string why = o.write(text); !why.empty()) {
            report.failure(o.path(), why);
            status = 1;
        }
    };
    save(report_file,
         [&](std::string &text) { report_form_for(report_file.path()).write(matcher, text); });
    save(fixdat, [&](std::string &text) { write_fixdat(matcher, text); });
    if (options.organise) {
        const Organising how{*options.organise,
                             options.move   ? Organising::How::move
                             : options.link ? Organising::How::link
                                            : Organising::How::copy,
                             options.keep_headers,
                             options.dry_run,
                             options.zip,
                             options.unknown,
                             settings.limits.workers};
        if (organise(matcher, how, report) != 0) {
            status = 1;
        }
    }
    // A status of its own, so that a script tells an incomplete collection
    // from a scan that went wrong; trouble, which leaves the counts in
    // doubt, still says 1.
    if (options.fail_on_missing && matcher.incomplete() && status == 0) {
        status = 3;
    }
    return status;
}

}  // namespace zelvo::scan
