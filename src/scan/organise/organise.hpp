// Building a named set from a scan: each rom found is written under OUT as
// its catalogue names it, checked against the catalogue before it takes its
// name, and never over another file. A source is only read, unless --move
// asks for it to go once everything it holds is in the set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scan/catalogue/match.hpp"
#include "scan/report/report.hpp"

namespace zelvo::scan {

struct Organising {
    std::string out;
    enum class How : uint8_t { copy, link, move };
    How how = How::copy;
    bool keep_headers = false;  // write a headerless match as it was found
    bool dry_run = false;       // say what would be done, and do nothing
    bool zip = false;           // one zip per game (zip_out.hpp), never with How::link
    // Where each image no catalogue names goes, as it is named (copied,
    // linked or moved as `how` says, never zipped); none: it stays.
    std::optional<std::string> unknown;
    size_t jobs = 1;  // threads writing at once
};

// A catalogue's name (a DAT's, a game's or a rom's) as one file name, or none
// where it names no file at all: an empty name, "." and "..". Each control
// byte (below 0x20, and 0x7f) and each of / \ : * ? " < > | becomes '_', and
// so does each dot or space at the end. A '/' would make a folder of part of
// the name; the others, and a trailing dot or space (which Windows drops, so
// that "Game." and "Game" would meet), are refused or changed by FAT, exFAT
// and NTFS, where sets are copied to for consoles, flash carts and emulators
// on other systems. The rest, UTF-8 or not, is kept byte for byte.
std::optional<std::string> file_name_of(std::string_view name);

// After the scan that `matcher` followed: places each rom found at its
// first holder into OUT/DAT/ROM, or OUT/DAT/GAME/ROM for a game the DAT
// lists with several roms (with `zip`, as the member ROM of OUT/DAT/GAME.zip
// for every game, holding the roms of it that were found), printing one line per action on standard
// output and a summary on standard error. The status: 0, or 1 when anything found was not placed (a
// conflict, a name that makes no file, a failure to read or write).
int organise(const Matcher &matcher, const Organising &how, Report &report);

}  // namespace zelvo::scan
