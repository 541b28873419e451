// What every reader of members shares, the scanner and the library alike:
// the name a member's methods select by, and what a failure of the archive's
// reading leaves of the members read before it.
#pragma once

#include <string>
#include <string_view>

#include "archive/kinds.hpp"
#include "engine/file.hpp"

namespace zelvo::archive {

// A member's base name, after its last '/': the name its methods
// select by, as a file's name does.
std::string_view member_base_name(std::string_view member);

// The members' lines that an archive's end takes back: none, those of the
// members read whole, or every one.
enum class Voids { none, whole, all };

struct Verdict {
    Voids voids = Voids::none;
    // The archive's own damage, as reported beside its members; empty when
    // there is none or a member's damage already says it.
    std::string failure;
    // Why every line is void when the file is not the version opened (it
    // changed, or it can no longer be looked at): `failure` then says it.
    engine::Failure::Kind version = engine::Failure::Kind::none;
};

// `failure` is what read_archive returned, `changed` the verdict of the
// file's version opened, `whole_members` whether a member was read whole,
// `last_damage` the message of the last damaged member.
Verdict archive_verdict(ArchiveKind kind, std::string failure, const engine::Failure &changed,
                        bool whole_members, std::string_view last_damage);

}  // namespace zelvo::archive
