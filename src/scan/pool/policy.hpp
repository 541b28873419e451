// The pool's rules of taking and sharing, as functions of counters alone:
// what a worker does next, which members read ahead, whom to wake. The pool
// holds the locks and threads; these hold the reasons.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo::scan::policy {

// What a worker holds, as the rules see it.
struct Held {
    size_t sources = 0;    // files and archives being read
    size_t files = 0;      // the most it may read at once
    bool large = false;    // a decoder that may run to tens of MiB
    size_t inflating = 0;  // compressed members of spread zips
    bool archives = false;
    bool long_read = false;  // a file of more than a chunk
    bool ahead = false;      // a reader on a thread of its own
    bool alone = false;      // a compressed member that inflates alone (inflates_alone)
};

// A member of a spread zip waiting for a worker.
struct Piece {
    bool large = false;   // its method's decoder may run to tens of MiB
    bool stored = false;  // no decoding at all
    uint64_t size = 0;
    uint64_t packed = 0;
};

enum class PieceStep {
    leave,  // not this worker's to take
    pass,   // a sleeping worker takes it: wake one
    take,
};

// Decompressing is far slower than the lanes digest, and a chain alone
// digests at the scalar speed: a worker inflates several members side by
// side, a chunk of each in turn, their chains together in its lanes
// (inflating_at_once). While others sleep, one that reads already leaves
// the next member to them, as with files: the first awake would otherwise
// fill its lanes with the largest members and end long after the rest.
// A member that inflates alone is taken only by a worker inflating
// nothing else, and keeps it so. `inflating_room`: the pool holds fewer
// compressed members open than inflating_in_pool allows.
PieceStep piece_step(const Held &w, size_t idle, const Piece &p, bool inflating_room = true);

// Compressed members one worker inflates at once, of the `files` it may
// read side by side: half its lanes are chains enough for the lanes to
// digest at a fraction of the inflating's cost, and few enough that the
// members still unread when a zip's last ones are taken are shared over
// the workers, not held by the first ones awake.
size_t inflating_at_once(size_t files);

// Compressed members open at once in the whole pool, whatever -j: as many
// as the processors inflate side by side. Workers beyond the processors
// then wait with their lanes' buffers alone, not each holding readers and
// their decoders.
size_t inflating_in_pool(size_t processors, size_t files);

// Members from this size on that pack inflate for tens of milliseconds:
// such a member may be the longest part of its zip, and sharing its
// worker's thread with others would only make it longer. It takes a worker
// of its own, inflating on a thread of its own (inflate_ahead) while the
// worker digests it; the lanes gain nothing on one chain anyway.
inline constexpr uint64_t alone_from = uint64_t{16} << 20;
bool inflates_alone(const Piece &p);

// Members from this size on that pack inflate ahead, on a thread of their
// own: one that inflates for some milliseconds, beside which a thread costs
// little.
inline constexpr uint64_t inflate_ahead_from = uint64_t{1} << 20;

// A big member that packs inflates on a thread of its own while its worker
// digests it: on one thread the two would add up, and such a member is the
// longest part of its zip. One that does not pack (deflate's stored blocks)
// inflates at the speed of a copy, and a thread buys nothing; one reader
// ahead per worker keeps the threads to twice the workers.
bool inflate_ahead(const Piece &p, bool worker_reads_ahead);

// Sleepers woken for the members of a zip just spread: its opener takes one
// itself when it has room, so that a zip of one member wakes nobody.
size_t wake_for_pieces(size_t pieces, bool opener_has_room, size_t idle);

enum class JobStep {
    take,       // open the next job
    read,       // read a chunk of what it holds
    read_pass,  // the same, and wake a sleeper for the job at hand
    drain,      // nothing at hand: finish what waits in the lanes
    sleep,      // nothing at all
    end,        // nothing, and no more to come
};

// The next job is at hand (`at_hand`: queued, and no member of a spread zip
// waits), of a kind with a large decoder or not; `pending`: images whose
// tails still run in the lanes. While others sleep, a worker reading more
// than a chunk of some file leaves the rest to them: one holding a lane's
// worth of big files would keep them idle.
JobStep job_step(const Held &w, size_t idle, bool at_hand, bool large_job, bool pending,
                 bool ending);

}  // namespace zelvo::scan::policy
