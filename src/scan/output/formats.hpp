// The forms a scan's results can take besides this program's own lines:
// lists that md5sum and hashdeep read back, and JSON Lines for scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::scan {

class Report;
struct Job;

enum class Format { zelvohash, md5sum, hashdeep, json };

std::optional<Format> format_named(std::string_view name);

// A name as a JSON string, quotes included. Bytes that are not UTF-8 become
// the lone surrogates U+DC80 to U+DCFF, as Python's surrogateescape writes
// them, so os.fsencode gives the name's bytes back.
std::string json_string(std::string_view bytes);

// Writes each job's results in a format other than this program's own,
// naming on standard error what the format cannot hold.
class FormatWriter {
  public:
    FormatWriter(Format format, Report &report) : format_(format), report_(report) {}
    // hashdeep's header; nothing for the other forms.
    void begin();
    void write(const Job &job);
    // The notice of members left out; false when nothing could be written.
    bool end();

  private:
    Format format_;
    Report &report_;
    uint64_t written_ = 0;
    uint64_t members_left_out_ = 0;
};

}  // namespace zelvo::scan
