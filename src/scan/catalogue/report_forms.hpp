// The forms a catalogue report comes in, each a row of the table below,
// chosen by the report file's extension: a spreadsheet's CSV, one JSON
// document for scripts, and a page to read in a browser. Each writer reads
// the matcher's model alone, so that every form tells the same.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::scan {

class Matcher;

struct ReportForm {
    std::string_view name;  // as the help and messages name it
    // Lower case, each with its dot; empty slots stand for none.
    std::array<std::string_view, 2> extensions;
    void (*write)(const Matcher &matcher, std::string &out);
    std::string_view description;  // what the help says of it, after its extensions
};

// The writers, one a file: report_csv.cpp, report_json.cpp, report_html.cpp.
namespace report_writers {
void csv(const Matcher &matcher, std::string &out);
void json(const Matcher &matcher, std::string &out);
void html(const Matcher &matcher, std::string &out);
}  // namespace report_writers

// Every form of --report. The first is the one of a file whose extension no
// row names, as every report was CSV before there were others and scripts
// still name theirs anyhow.
inline constexpr ReportForm report_forms[] = {
    {"CSV", {".csv", ""}, report_writers::csv, "one row per game"},
    {"JSON", {".json", ""}, report_writers::json, "one document, every rom and where it is"},
    {"HTML", {".html", ".htm"}, report_writers::html, "a page with a bar per catalogue"},
};

// The row of a report file, by its extension in any case.
const ReportForm &report_form_for(std::string_view path);

// A Logiqx datafile of the roms not found, by game; its header alone when
// none is missing. In fixdat.cpp.
void write_fixdat(const Matcher &matcher, std::string &out);

// What the forms share, in report_forms.cpp.
namespace report_text {
// Text that XML 1.0 and HTML can both hold: markup escaped, and what they
// have no character for (control characters, bytes that are no UTF-8)
// written as U+FFFD.
void markup(std::string &out, std::string_view text);
// Each byte that is no part of a UTF-8 character written \xHH, as the hash
// lines write control bytes: a reader of the text can still tell the name.
std::string utf8_or_hex(std::string_view text);
// Lower-case hex, as the DATs give hashes.
std::string hex(std::span<const uint8_t> bytes);
std::string crc(uint32_t crc);
}  // namespace report_text

}  // namespace zelvo::scan
