#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file.hpp"
#include "scan/catalogue/dat.hpp"
#include "scan/catalogue/loading.hpp"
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

// The names of what the scan finds, from catalogues still being read as it
// starts: the matcher is made once they are, before the first line. While
// a set is organised, its actions are the run's lines: the scan's hash
// lines are left out, as --names leaves them out for its own.
class Naming final : public Namer {
  public:
    // `keep_unknown`: the matcher keeps where each unknown image is (see
    // Matcher::keep_unknown), for a report or a set.
    Naming(Catalogues &catalogues, const std::vector<std::string> &dats, bool names, bool unprinted,
           bool keep_unknown, Report &report)
        : catalogues_(catalogues),
          names_(names),
          unprinted_(unprinted),
          keep_unknown_(keep_unknown),
          report_(report),
          load_(catalogues, dats) {}

    bool needs_sums() const override { return !matcher_ || matcher_->needs_sums(); }
    sums::Wanted sums_for(std::string_view name, std::optional<uint64_t> size) const override {
        return load_.sums_for(name, size);
    }
    const std::atomic<bool> *sums_known() const override { return &load_.known(); }
    bool again(const Outcome &o) const override { return load_.again(o); }
    bool take(const Outcome &o, std::string &out) override {
        settle();
        const bool named = matcher_->take(o, out);
        return unprinted_ || named;
    }

    void settle() override {
        if (matcher_) {
            return;
        }
        if (const std::string &why = load_.wait(); !why.empty()) {
            throw CatalogueUnusable(why);
        }
        for (const std::string &note : catalogues_.unloaded_rules()) {
            report_.note(note);
        }
        for (const Catalogue &dat : catalogues_.dats) {
            if (dat.unmatchable != 0) {
                report_.note(unmatchable_note(catalogues_, dat));
            }
        }
        matcher_.emplace(catalogues_, names_, &report_);
        if (keep_unknown_) {
            matcher_->keep_unknown();
        }
    }
    Matcher &matcher() {
        settle();
        return *matcher_;
    }

  private:
    Catalogues &catalogues_;
    bool names_, unprinted_, keep_unknown_;
    Report &report_;
    CatalogueLoad load_;
    std::optional<Matcher> matcher_;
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

// What follows the scan: the summary, the report and fixdat, the set.
int finish_catalogue(const Settings &settings, Matcher &matcher, Output &report_file,
                     Output &fixdat, int status) {
    const Options &options = settings.options;
    Report &report = settings.report;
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

}  // namespace

int run_catalogue(const Settings &settings) {
    const Options &options = settings.options;
    Report &report = settings.report;
    Catalogues catalogues;
    // The rule files are small, and the images hashed while the catalogues
    // are read take their cuts.
    std::string rules_failure;
    std::vector<std::string> rules_warnings;
    for (const std::string &rules : options.header_rules) {
        std::string warning;
        rules_failure = catalogues.load_header_rules(rules, warning);
        if (!rules_failure.empty()) {
            break;
        }
        if (!warning.empty()) {
            rules_warnings.push_back(std::move(warning));
        }
    }
    Naming naming(catalogues, options.dats, options.names, options.organise.has_value(),
                  options.organise || options.report, report);
    try {
        // A catalogue that cannot be used is told before a rule file.
        if (!rules_failure.empty()) {
            naming.settle();
            report.note(rules_failure);
            return 2;
        }
        for (const std::string &warning : rules_warnings) {
            report.note(warning);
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
            // No set is begun from catalogues that cannot be used.
            naming.settle();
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
        const int status = scan_paths(settings, &naming);
        return finish_catalogue(settings, naming.matcher(), report_file, fixdat, status);
    } catch (const CatalogueUnusable &e) {
        report.note(e.what());
        return 2;
    }
}

}  // namespace zelvo::scan
