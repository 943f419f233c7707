// The tables and floating-point environments that every filter instance in
// the process reads, as immutable sets, one of which is in force. An open
// makes the set its rate and its thread's control words call for the one in
// force; a process call takes the set in force once and reads only that set,
// so an open on another thread never changes numbers under a running call:
// the call sees the old set or the new one, whole.
//
// A published set is never freed while an instance is alive, since one on
// another thread may still be reading it; an open that asks for values a kept
// set holds reuses it. So while instances live there are at most as many sets
// as distinct pairs of half sample rate and control words they were opened
// with (one for a host at one rate, about 57 KB each). When the last instance
// is destroyed, every set but the one in force is freed; when the library is
// unloaded with none left, that one too.
//
// Threads: any thread, no lock on the process path. PublishTableSet from
// opens (several at once are fine) and TableSetInForce from process calls,
// both only by an instance counted as a reader; the reader count from
// construction and destruction.
#pragma once

#include <atomic>

#include "filter_tables.h"
#include "float_environment.h"

namespace calvex {

struct TableSet {
    // What the set was built from: the half sample rate (compared bit for
    // bit) and the environments captured at open.
    float half_sample_rate;
    FloatEnvironments environments;
    FilterTables tables;
};

// Makes the set for this half sample rate and these environments the one in
// force and answers it. Writes nothing when the set in force holds them
// already; reuses a kept set that holds them; else fills a new one aside, in
// the rounding in force (call it under environments.saved, as open does right
// after capturing them), and publishes it in one step. If no memory can be
// had for a new set, the set in force stays in force and is answered.
const TableSet &PublishTableSet(float half_sample_rate, const FloatEnvironments &environments);

// Every instance counts as a reader from construction to destruction. The
// last one to go frees the sets no longer in force; a construction meanwhile
// waits for that to finish.
void AddTableSetReader();
void RemoveTableSetReader();

// The set in force, for a process call to take once. Some open must have
// returned before (every instance's own open has). Inline: short calls (a
// block cut by many events) take it at every piece.
extern std::atomic<const TableSet *> set_in_force;
inline const TableSet &TableSetInForce() { return *set_in_force.load(std::memory_order_acquire); }

} // namespace calvex
