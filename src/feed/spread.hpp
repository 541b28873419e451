// A zip whose directory is whole and sound, spread over several readers:
// its members lie where the directory says, so each may be read on its own
// (a MemberFeed of one member each), on any thread, over one descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "archive/zip.hpp"
#include "feed/members.hpp"

namespace zelvo::feed {

// One member the zip's lines are given for, in the directory's order.
struct Planned {
    size_t member = 0;  // in the directory
    std::string why;    // not read: why it has no lines (then `name` may be empty)
};

struct SpreadPlan {
    std::vector<Planned> members;
    // Those to read (indices into `members`), largest first: a run then ends
    // with small members spread over the readers, not with one large one
    // read alone while the others wait.
    std::vector<size_t> order;
};

// The members of `directory` that `want` takes, folders, links and empty
// files left out.
SpreadPlan plan_spread(const archive::ZipDirectory &directory, const Want &want);

}  // namespace zelvo::feed
