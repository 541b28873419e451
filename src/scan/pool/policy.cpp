/*
 * Answers each question from its arguments alone and keeps no state, so the caller's counters must
 * agree with one another. For members and jobs alike, a worker's own limits and the sleepers are
 * weighed against what it already reads.
 */
#include "scan/pool/policy.hpp"

#include <algorithm>

namespace zelvo::scan::policy {

PieceStep piece_step(const Held &w, size_t idle, const Piece &p, bool inflating_room) {
    if (w.sources >= w.files || (w.large && p.large) ||
        (!p.stored && (w.alone || (inflates_alone(p) && w.inflating > 0) ||
                       w.inflating >= inflating_at_once(w.files) || !inflating_room))) {
        return PieceStep::leave;
    }
    // A worker that reads nothing takes the piece itself, so one just woken does not pass it on
    // again.
    if (idle > 0 && w.sources > 0) {
        return PieceStep::pass;
    }
    return PieceStep::take;
}

size_t inflating_at_once(size_t files) { return std::max<size_t>(files / 2, 1); }

size_t inflating_in_pool(size_t processors, size_t files) {
    return processors * inflating_at_once(files);
}

namespace {

// Of 800 bytes, fewer than 700 must remain; an empty member never packs.
bool packs(const Piece &p) { return !p.stored && p.packed < p.size - p.size / 8; }

}  // namespace

bool inflates_alone(const Piece &p) { return p.size >= alone_from && packs(p); }

bool inflate_ahead(const Piece &p, bool worker_reads_ahead) {
    return p.size >= inflate_ahead_from && packs(p) && !worker_reads_ahead;
}

size_t wake_for_pieces(size_t pieces, bool opener_has_room, size_t idle) {
    // Three pieces, room and five idle wake two; the test for zero keeps the unsigned subtraction
    // from wrapping.
    return std::min(pieces - (opener_has_room && pieces > 0 ? 1 : 0), idle);
}

JobStep job_step(const Held &w, size_t idle, bool at_hand, bool large_job, bool pending,
                 bool ending) {
    const bool room = w.sources < w.files && (!at_hand || !w.large || !large_job);
    const bool share = idle == 0 || (!w.archives && !w.long_read);
    // Holding nothing, a worker skips this and takes the job at hand, whatever `room` and `share`
    // say.
    if ((!at_hand || !room || !share) && w.sources > 0) {
        return at_hand && idle > 0 ? JobStep::read_pass : JobStep::read;
    }
    if (!at_hand) {
        return pending ? JobStep::drain : ending ? JobStep::end : JobStep::sleep;
    }
    return JobStep::take;
}

}  // namespace zelvo::scan::policy
