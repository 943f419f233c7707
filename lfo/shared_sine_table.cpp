#include "shared_sine_table.h"

#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

#include "lfo_kernels.h"
#include "sine_table_fill.h"

namespace lfo {

namespace {

// Gives the core to another thread while waiting: the thread being waited
// for may need it. Win32 and POSIX directly, so the library pulls in no
// threads runtime.
void YieldThread()
{
#if defined(_WIN32)
    SwitchToThread();
#else
    sched_yield();
#endif
}

void *AllocateBlock(size_t bytes) { return std::malloc(bytes); }
void ReleaseBlock(void *block) { std::free(block); }

SineTableRegistry g_shared_tables({&AllocateBlock, &ReleaseBlock});

} // namespace

// A table's header, its entries right behind it in the same block.
struct SineTableRegistry::Table {
    Table *next;
    int32_t length;
    int32_t holders;         // guarded by the registry's lock
    std::atomic<bool> built; // set once every entry is written

    float *Entries() { return reinterpret_cast<float *>(this + 1); }
};

SineTableRegistry &SharedSineTables() { return g_shared_tables; }

void SineTableRegistry::Lock() const
{
    while (m_locked.exchange(true, std::memory_order_acquire))
        while (m_locked.load(std::memory_order_relaxed))
            YieldThread();
}

void SineTableRegistry::Unlock() const { m_locked.store(false, std::memory_order_release); }

SineTableRegistry::Table *SineTableRegistry::Find(int32_t length) const
{
    for (Table *t = m_tables; t != nullptr; t = t->next)
        if (t->length == length)
            return t;
    return nullptr;
}

const float *SineTableRegistry::Acquire(int32_t length)
{
    static_assert(sizeof(Table) % alignof(float) == 0, "the entries follow the header");
    if (length <= 0 || length > MAX_TABLE_LENGTH)
        return nullptr;
    Lock();
    if (Table *held = Find(length)) {
        ++held->holders;
        Unlock();
        while (!held->built.load(std::memory_order_acquire))
            YieldThread();
        return held->Entries();
    }
    void *block = m_memory.allocate(sizeof(Table) + sizeof(float) * static_cast<size_t>(length));
    if (block == nullptr) {
        Unlock();
        return nullptr;
    }
    Table *table = new (block) Table{m_tables, length, 1, {false}};
    m_tables = table;
    Unlock();
    // Filled outside the lock: opens at other rates and closes go on meanwhile,
    // and openers at this rate wait on `built` alone.
    FillSineTable(table->Entries(), length);
    table->built.store(true, std::memory_order_release);
    return table->Entries();
}

void SineTableRegistry::Release(const float *entries)
{
    if (entries == nullptr)
        return;
    Table *unlinked = nullptr;
    Lock();
    for (Table **link = &m_tables; *link != nullptr; link = &(*link)->next) {
        Table *t = *link;
        if (t->Entries() != entries)
            continue;
        if (--t->holders == 0) {
            *link = t->next;
            unlinked = t;
        }
        break;
    }
    Unlock();
    if (unlinked != nullptr) {
        unlinked->~Table();
        m_memory.release(unlinked);
    }
}

int32_t SineTableRegistry::TableCount() const
{
    Lock();
    int32_t count = 0;
    for (const Table *t = m_tables; t != nullptr; t = t->next)
        ++count;
    Unlock();
    return count;
}

int32_t SineTableRegistry::Holders(int32_t length) const
{
    Lock();
    const Table *t = Find(length);
    const int32_t holders = t != nullptr ? t->holders : 0;
    Unlock();
    return holders;
}

void SineTableHold::Share(int32_t length)
{
    const float *previous = m_entries;
    m_entries = m_registry->Acquire(length);
    m_registry->Release(previous);
}

void SineTableHold::Drop()
{
    m_registry->Release(m_entries);
    m_entries = nullptr;
}

} // namespace lfo
