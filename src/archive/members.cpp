#include "archive/members.hpp"

#include "archive/kinds.hpp"
#include "engine/file.hpp"

namespace zelvo::archive {

std::string_view member_base_name(std::string_view member) {
    const size_t slash = member.rfind('/');
    return slash == std::string_view::npos ? member : member.substr(slash + 1);
}

Verdict archive_verdict(ArchiveKind kind, std::string failure, const engine::Failure &changed,
                        bool whole_members, std::string_view last_damage) {
    Verdict v;
    if (changed) {
        // One version of the archive, as of any file: lines from a file
        // rewritten meanwhile could mix two.
        v.voids = Voids::all;
        v.failure = changed.text;
        v.version = changed.kind;
    } else if (!failure.empty() && kind_row(kind).checked_at_end) {
        if (whole_members) {
            v.voids = Voids::whole;
            v.failure =
                failure == last_damage
                    ? "the data before the damage is not vouched for: no member gives a line"
                    : failure + "; no member gives a line";
        } else {
            v.failure = std::move(failure);
        }
    } else if (failure != last_damage) {
        v.failure = std::move(failure);  // else said of the member already
    }
    return v;
}

}  // namespace zelvo::archive
