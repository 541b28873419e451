// The forms a scan's results can take: this program's own lines, lists that
// md5sum and hashdeep read back, and JSON Lines for scripts. Each form is one
// row of the table below; the scan writes every one through its row, and the
// help and the command line's errors name the forms from the rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::scan {

class Namer;
class Report;
struct Job;
struct Outcome;

struct FormatRow {
    std::string_view name;  // as --format takes it
    std::string_view help;  // what the help says of it, after its name
    // Its lists name files on disk, which the tool that reads them hashes
    // whole: a run in this form reads archives as the files they are, so
    // that the tool finds every line true, and the help says so.
    bool whole_files;
    // A catalogue's name lines may stand in place of an image's own lines.
    bool names_in_place;
    void (*header)(std::string &out);  // null: none
    // One image's lines; false, with why, when the form cannot hold them.
    bool (*lines)(const Outcome &o, std::string &out, std::string &why);
    void (*trailer)(std::string &out);  // null: none
};

// The rows' writers, in formats.cpp.
namespace writers {
bool own_lines(const Outcome &o, std::string &out, std::string &why);
bool md5sum_lines(const Outcome &o, std::string &out, std::string &why);
void hashdeep_header(std::string &out);
bool hashdeep_lines(const Outcome &o, std::string &out, std::string &why);
bool json_lines(const Outcome &o, std::string &out, std::string &why);
}  // namespace writers

// Every form --format takes, in the order the help names them. A new form is
// one row here and its writers in formats.cpp; this program's own lines stay
// first, as they are the default.
inline constexpr FormatRow format_rows[] = {
    {"zelvohash", "the lines above, the default", false, true, nullptr, writers::own_lines,
     nullptr},
    {"md5sum", "HASH  PATH, for md5sum -c", true, false, nullptr, writers::md5sum_lines, nullptr},
    {"hashdeep", "for hashdeep -a -k", true, false, writers::hashdeep_header,
     writers::hashdeep_lines, nullptr},
    {"json", "JSON Lines, one object per file or member", false, false, nullptr,
     writers::json_lines, nullptr},
};

// A form, by its row in the table.
using Format = const FormatRow *;

// This program's own lines: a scan's without --format, and the only form
// that --check and --update allow.
inline constexpr Format native_format = &format_rows[0];

std::optional<Format> format_named(std::string_view name);

// A name as a JSON string, quotes included. Bytes that are not UTF-8 become
// the lone surrogates U+DC80 to U+DCFF, as Python's surrogateescape writes
// them, so os.fsencode gives the name's bytes back.
std::string json_string(std::string_view bytes);

// Writes each job's results in its form, naming on standard error what the
// form cannot hold.
class FormatWriter {
  public:
    // With a namer, each image is looked up as it is written.
    FormatWriter(Format format, Report &report, Namer *namer)
        : row_(*format), report_(report), namer_(namer) {}
    void begin();
    void write(const Job &job);
    void end();

  private:
    // Whether the namer wrote the image's lines instead.
    bool named(const Outcome &o, std::string &text);

    const FormatRow &row_;
    Report &report_;
    Namer *namer_;
    // The lines of the job being written, kept from one to the next: the
    // printing thread would otherwise allocate them anew for each file.
    std::string text_;
};

}  // namespace zelvo::scan
