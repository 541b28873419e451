/*
 * Picks the zip members that get lines, keeps the reason for those that cannot be read, and sorts
 * the rest by size for reading.
 */
#include "feed/spread.hpp"

#include <algorithm>

namespace zelvo::feed {

SpreadPlan plan_spread(const archive::ZipDirectory &directory, const Want &want) {
    SpreadPlan plan;
    const std::vector<archive::ZipMember> &members = directory.members;
    for (size_t i = 0; i < members.size(); i++) {
        const archive::ZipMember &m = members[i];
        std::string why;
        const archive::ZipRead how = archive::zip_member_read(m, why);
        if (how == archive::ZipRead::skip || (want && !want(m.name))) {
            continue;
        }
        if (m.name.empty()) {
            why = "a member has no name";
        }
        if (why.empty()) {
            // An index into plan.members, not the directory: if directory entry 0 is skipped,
            // entry 1 is planned as 0.
            plan.order.push_back(plan.members.size());
        }
        plan.members.push_back({i, std::move(why)});
    }
    // Stable, so members of equal size keep the directory's order.
    std::stable_sort(plan.order.begin(), plan.order.end(), [&](size_t a, size_t b) {
        return members[plan.members[a].member].size > members[plan.members[b].member].size;
    });
    return plan;
}

}  // namespace zelvo::feed
