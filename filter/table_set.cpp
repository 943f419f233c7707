#include "table_set.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace calvex {

std::atomic<const TableSet *> set_in_force{nullptr};

namespace {

struct KeptSet {
    TableSet set;
    KeptSet *next;
};

// The first set needs no allocation, so a host at one rate allocates nothing
// and the first open always has a set, whatever memory is left.
KeptSet first_set;
std::atomic<bool> first_set_taken{false};

// Every published set, newest first; it only grows while any instance is
// alive.
std::atomic<KeptSet *> kept_sets{nullptr};

// Instances alive, each of which may open or read any set; RECLAIMING is
// added while the last one to go frees the sets no longer in force.
constexpr int32_t RECLAIMING = INT32_MIN / 2;
std::atomic<int32_t> readers{0};

void Pause()
{
#if defined(__i386__) || defined(__x86_64__)
    __asm__ __volatile__("pause");
#endif
}

// Frees every kept set but `keep` (null: all of them). Only while no set can
// be read: no instance alive, so no open or process call running.
void ReleaseKeptSetsBut(const TableSet *keep)
{
    KeptSet *kept = kept_sets.load(std::memory_order_acquire);
    KeptSet *still_kept = nullptr;
    while (kept != nullptr) {
        KeptSet *next = kept->next;
        if (&kept->set == keep) {
            still_kept = kept;
            still_kept->next = nullptr;
        } else if (kept == &first_set) {
            first_set_taken.store(false, std::memory_order_release);
        } else {
            delete kept;
        }
        kept = next;
    }
    kept_sets.store(still_kept, std::memory_order_release);
    set_in_force.store(still_kept != nullptr ? &still_kept->set : nullptr,
                       std::memory_order_release);
}

// A library unloaded with no instance left takes its sets with it. With
// instances left (a host that ends without closing them) they stay: another
// thread may still be reading one.
struct ReleaseAtUnload {
    ~ReleaseAtUnload()
    {
        if (readers.load(std::memory_order_acquire) == 0)
            ReleaseKeptSetsBut(nullptr);
    }
} release_at_unload;

uint32_t BitsOf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The key only, never the contents: a set's tables follow from it.
bool Holds(const TableSet &set, uint32_t half_rate_bits, const FloatEnvironments &environments)
{
    return BitsOf(set.half_sample_rate) == half_rate_bits &&
           SameEnvironments(set.environments, environments);
}

const TableSet *FindKept(const KeptSet *kept, uint32_t half_rate_bits,
                         const FloatEnvironments &environments)
{
    for (; kept != nullptr; kept = kept->next)
        if (Holds(kept->set, half_rate_bits, environments))
            return &kept->set;
    return nullptr;
}

KeptSet *NewKeptSet()
{
    if (!first_set_taken.exchange(true, std::memory_order_acq_rel))
        return &first_set;
    return new (std::nothrow) KeptSet;
}

// Only for a set that was never published.
void Discard(KeptSet *unpublished)
{
    if (unpublished == &first_set)
        first_set_taken.store(false, std::memory_order_release);
    else
        delete unpublished;
}

// Fills a set aside and adds it to the kept ones. Answers the kept set that
// holds these values (an open on another thread may have added an equal one
// meanwhile; ours is then dropped), or null when no memory could be had.
const TableSet *Keep(float half_sample_rate, uint32_t half_rate_bits,
                     const FloatEnvironments &environments)
{
    KeptSet *built = NewKeptSet();
    if (built == nullptr)
        return nullptr;
    built->set.half_sample_rate = half_sample_rate;
    built->set.environments = environments;
    FillTables(half_sample_rate, &built->set.tables);
    KeptSet *head = kept_sets.load(std::memory_order_acquire);
    do {
        if (const TableSet *kept = FindKept(head, half_rate_bits, environments)) {
            Discard(built);
            return kept;
        }
        built->next = head;
    } while (!kept_sets.compare_exchange_weak(head, built, std::memory_order_acq_rel,
                                              std::memory_order_acquire));
    return &built->set;
}

// No memory for another set: the set in force stays. It can be missing only
// while the very first set is still being filled on another thread.
const TableSet &SetInForceOnceThere()
{
    const TableSet *set;
    while ((set = set_in_force.load(std::memory_order_acquire)) == nullptr)
        Pause();
    return *set;
}

} // namespace

const TableSet &PublishTableSet(float half_sample_rate, const FloatEnvironments &environments)
{
    const uint32_t half_rate_bits = BitsOf(half_sample_rate);
    const TableSet *in_force = set_in_force.load(std::memory_order_acquire);
    if (in_force != nullptr && Holds(*in_force, half_rate_bits, environments))
        return *in_force;
    const TableSet *set =
        FindKept(kept_sets.load(std::memory_order_acquire), half_rate_bits, environments);
    if (set == nullptr)
        set = Keep(half_sample_rate, half_rate_bits, environments);
    if (set == nullptr)
        return SetInForceOnceThere();
    set_in_force.store(set, std::memory_order_release);
    return *set;
}

void AddTableSetReader()
{
    if (readers.fetch_add(1, std::memory_order_acq_rel) >= 0)
        return;
    // The last instance is freeing the sets no longer in force: a moment.
    while (readers.load(std::memory_order_acquire) < 0)
        Pause();
}

// The last instance to go frees the sets no longer in force, so a host that
// closes everything between rates holds one set, not one per rate it used.
// The set in force stays for the next open at its rate.
void RemoveTableSetReader()
{
    if (readers.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    int32_t none = 0;
    if (!readers.compare_exchange_strong(none, RECLAIMING, std::memory_order_acq_rel))
        return; // another instance came meanwhile
    ReleaseKeptSetsBut(set_in_force.load(std::memory_order_acquire));
    readers.fetch_sub(RECLAIMING, std::memory_order_acq_rel);
}

} // namespace calvex
