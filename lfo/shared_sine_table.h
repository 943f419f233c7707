// One read-only sine table per table length, shared by every holder of that
// length: the first to ask builds it, the last to let go frees it. A polyphonic
// patch clones the oscillator once per voice, and every clone at one rate
// would otherwise hold megabytes of identical entries.
//
// Threads: Acquire and Release may be called from any thread at any time
// (the host opens and closes instances on its loader thread while its audio
// thread processes others); they take a short spin lock, never held while a
// table is filled. A held table never changes, so its readers take no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lfo {

// Where the tables' memory comes from; `allocate` answers null when there is
// none to be had.
struct SineTableMemory {
    void *(*allocate)(size_t bytes);
    void (*release)(void *block);
};

class SineTableRegistry {
public:
    // Constant-initialised, so the process-wide registry exists before any
    // code of the library runs and needs no destructor at unload.
    constexpr explicit SineTableRegistry(SineTableMemory memory) : m_memory(memory) {}
    SineTableRegistry(const SineTableRegistry &) = delete;
    SineTableRegistry &operator=(const SineTableRegistry &) = delete;

    // The table of `length` entries (entry i the sine of i / length of a
    // cycle), built if no one holds one of that length; a caller that finds it
    // still being filled waits until it is whole. Null when it cannot be made
    // (a length outside 1 .. MAX_TABLE_LENGTH, or no memory); the registry is
    // then as it was. Each table answered is released once.
    const float *Acquire(int32_t length);
    // Lets go of a table that Acquire answered; null, or an address the
    // registry does not hold, does nothing.
    void Release(const float *table);

    // Tables held now, and the holders of the table of one length (0 for
    // none): what the rules above promise, made visible to tests.
    int32_t TableCount() const;
    int32_t Holders(int32_t length) const;

private:
    struct Table;
    void Lock() const;
    void Unlock() const;
    Table *Find(int32_t length) const;

    SineTableMemory m_memory;
    mutable std::atomic<bool> m_locked{false};
    Table *m_tables = nullptr; // guarded by the lock
};

// The registry every oscillator instance of the library shares.
SineTableRegistry &SharedSineTables();

// One holder's claim on a shared table; at most one table at a time.
// Used by one thread at a time, like the instance that owns it.
class SineTableHold {
public:
    explicit SineTableHold(SineTableRegistry &registry = SharedSineTables()) : m_registry(&registry) {}
    ~SineTableHold() { Drop(); }
    SineTableHold(const SineTableHold &) = delete;
    SineTableHold &operator=(const SineTableHold &) = delete;

    // Takes the table of `length` entries in place of the one held, taking
    // the new one first, so that a holder asking again for its own length
    // keeps its table rather than freeing and rebuilding it. Entries() is
    // null afterwards if the table cannot be made.
    void Share(int32_t length);
    // Lets go of the table held, if any; a second call does nothing.
    void Drop();

    const float *Entries() const { return m_entries; }

private:
    SineTableRegistry *m_registry;
    const float *m_entries = nullptr;
};

} // namespace lfo
