#include <optional>
#include <string>
#include <string_view>

#include "engine/file.hpp"
#include "scan/catalogue/dat.hpp"
#include "scan/catalogue/match.hpp"
#include "scan/lists/atomic_file.hpp"
#include "scan/lists/listfmt.hpp"
#include "scan/modes/mode.hpp"
#include "scan/modes/scan.hpp"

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
    catalogues.index();
    for (const Catalogue &dat : catalogues.dats) {
        if (dat.unmatchable != 0) {
            report.note(escape(dat.name) + ": " + std::to_string(dat.unmatchable) +
                        (dat.unmatchable == 1 ? " rom has" : " roms have") +
                        " no md5, nor crc and size: not looked for");
        }
    }
    Output csv(options.report, "report");
    Output fixdat(options.fixdat, "fixdat");
    for (const Output *o : {&csv, &fixdat}) {
        if (o->wanted() && !o->error().empty()) {
            report.note(escape(o->path()) + ": " + o->error());
            return 2;
        }
    }
    Matcher matcher(catalogues, options.names);
    int status = scan_paths(settings, &matcher);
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
    save(csv, [&](std::string &text) { matcher.write_report(text); });
    save(fixdat, [&](std::string &text) { matcher.write_fixdat(text); });
    if (options.fail_on_missing && matcher.incomplete() && status == 0) {
        status = 1;
    }
    return status;
}

}  // namespace zelvo::scan
