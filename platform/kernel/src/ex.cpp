// Executive part of the kernel layer: IRQL, pool, spin locks, events, remove
// locks, run-time library helpers, debug print and the verifier.
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <map>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace qwk {

// ---- verifier --------------------------------------------------------------------------

namespace {
// Guards g_handler and g_handlerContext as a pair, so that Fail never combines a new handler with
// the context of an old one.
std::mutex g_verifierLock;
QW_VERIFIER_HANDLER g_handler = nullptr;
void *g_handlerContext = nullptr;
std::atomic<unsigned long> g_failures{0};
} // namespace

// Every check in this layer reports through here. With a handler installed Fail returns, and the
// caller goes on, so each check must leave its routine in a state that can continue. Without a
// handler the process aborts. The text is cut at 1023 characters.
void Fail(const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Counted before the handler runs, so QwVerifierFailures called from inside the handler
    // already includes this failure.
    g_failures.fetch_add(1);
    QW_VERIFIER_HANDLER h;
    void *ctx;
    {
        // The handler is copied out and called after the lock is dropped, so it may itself install
        // another handler or cause a further failure without deadlock.
        std::lock_guard<std::mutex> g(g_verifierLock);
        h = g_handler;
        ctx = g_handlerContext;
    }
    if (h) {
        h(text, ctx);
        return;
    }
    fprintf(stderr, "kernel verifier: %s\n", text);
    fflush(stderr);
    abort();
}

// Takes the tag from its top byte down and shows bytes outside printable ASCII as dots: 0x41426300
// becomes 'ABc.' (0x41426300).
std::string TagText(ULONG tag)
{
    char s[32];
    char c[4];
    for (int i = 0; i < 4; i++) {
        unsigned char ch = (unsigned char)(tag >> (24 - 8 * i));
        c[i] = (ch >= 0x20 && ch < 0x7F) ? (char)ch : '.';
    }
    snprintf(s, sizeof s, "'%c%c%c%c' (0x%08X)", c[0], c[1], c[2], c[3], (unsigned)tag);
    return s;
}

// ---- current driver --------------------------------------------------------------------

namespace {
// The driver on whose behalf this thread is running. New pool blocks and remove locks are charged
// to it, and the unload checks find them by it.
thread_local PDRIVER_OBJECT t_driver = nullptr;
// IRQL is simulated per thread. Raising it masks nothing and does not stop preemption; it is a
// number that the checks compare.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
std::atomic<long> g_threadNumbers{0};
thread_local long t_threadNumber = 0;

// Numbers are handed out on first use and start at 1, since 0 means "not numbered yet" here and
// "no owner" in a spin lock's Owner.
long ThreadNumber()
{
    if (t_threadNumber == 0)
        t_threadNumber = g_threadNumbers.fetch_add(1) + 1;
    return t_threadNumber;
}
} // namespace

PDRIVER_OBJECT CurrentDriver() { return t_driver; }
// Scopes nest: each saves the driver it found and its destructor puts that back. A null driver
// leaves the current one in force instead of clearing it.
DriverScope::DriverScope(PDRIVER_OBJECT d) : saved(t_driver)
{
    if (d)
        t_driver = d;
}
DriverScope::~DriverScope() { t_driver = saved; }

// ---- text --------------------------------------------------------------------------------

std::u16string U16(const char *s)
{
    // Decodes UTF-8 by the lead byte's pattern. A continuation byte is looked at only after the
    // one before it has matched, and the terminator never matches, so a sequence cut off by the
    // end of the string is not read past.
    std::u16string out;
    if (!s)
        return out;
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        uint32_t cp;
        if (*p < 0x80) {
            cp = *p++;
        } else if ((*p & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
            cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            p += 2;
        } else if ((*p & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
            p += 3;
        } else if ((*p & 0xF8) == 0xF0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) {
            cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
            p += 4;
        } else {
            // A byte that starts no complete sequence becomes one U+FFFD and decoding resumes at
            // the very next byte, so the loop advances on bad input too.
            cp = 0xFFFD;
            p++;
        }
        if (cp >= 0x10000) {
            // Splits into a surrogate pair. For U+1F600 the rest is 0xF600: its upper ten bits,
            // 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
            cp -= 0x10000;
            out.push_back((char16_t)(0xD800 + (cp >> 10)));
            out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back((char16_t)cp);
        }
    }
    return out;
}

// Works on a counted range, so embedded zeros are converted like other characters. The overloads
// for terminated and counted kernel strings both end here.
std::string U8(const char16_t *s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        uint32_t cp = s[i];
        // A high surrogate is joined with the low one after it, and the extra i++ consumes that
        // second unit. A half without its partner, including a high one at the very end, becomes
        // U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back((char)cp);
        } else if (cp < 0x800) {
            out.push_back((char)(0xC0 | (cp >> 6)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Three-byte form, for example U+20AC: 0xE0|2, 0x80|2 and 0x80|0x2C give E2 82 AC.
            out.push_back((char)(0xE0 | (cp >> 12)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (cp >> 18)));
            out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string U8(PCWSTR s)
{
    if (!s)
        return "(null)";
    size_t n = 0;
    while (s[n])
        n++;
    return U8((const char16_t *)s, n);
}

std::string U8(PCUNICODE_STRING s)
{
    // Length counts bytes, so it is halved to get characters. The text need not be terminated.
    if (!s || !s->Buffer)
        return std::string();
    return U8((const char16_t *)s->Buffer, s->Length / 2);
}

// Changes ASCII letters only and does not depend on the locale; the bytes of multi-byte UTF-8
// characters pass through untouched.
std::string Upper(const std::string &s)
{
    std::string r = s;
    for (char &c : r)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return r;
}

// ---- pool -----------------------------------------------------------------------------------

// Every block carries a header in front of what the driver sees: its tag,
// size and owner, and its place in the list of its shard (blocks live in
// the list of the shard of the thread that allocated them, so that
// threads rarely meet on one lock and nothing but the block itself is
// allocated). The lists are walked only by the checks and the counters.
namespace {
// Written to a header's magic while the block is allocated and replaced by kPoolDead just before
// it is freed. Lookaside lists use the same two values for their own state.
constexpr uint32_t kPoolLive = 0x4C4F4F50u; // "POOL"
constexpr uint32_t kPoolDead = 0x44414544u; // "DEAD"
// The driver's pointer is the address just behind this header. Alignment to 16 pads the size to a
// multiple of 16, which keeps the alignment that malloc gave the whole block.
struct alignas(16) PoolHeader {
    PoolHeader *prev, *next;
    PDRIVER_OBJECT driver;
    SIZE_T size;
    ULONG tag;
    uint32_t magic;
    // The shard whose list holds the block. A block may be freed by another thread than the one
    // that allocated it, so the free must take the lock from here and not from its own thread
    // number.
    uint32_t shard;
};
static_assert(sizeof(PoolHeader) % 16 == 0, "blocks stay 16-byte aligned");

struct PoolShard {
    std::mutex lock;
    // The list is circular and head is its sentinel, linked to itself when empty. Linking and
    // unlinking therefore need no null checks.
    PoolHeader head{&head, &head, nullptr, 0, 0, 0, 0};
};
constexpr unsigned kPoolShards = 32;
PoolShard g_poolShards[kPoolShards];

PoolHeader *HeaderOf(void *p) { return (PoolHeader *)p - 1; }

// Guards the tag and count of the injected failures as a pair; the count is also atomic so that it
// can be peeked at without the lock.
std::mutex g_failLock;
ULONG g_failTag = 0;
std::atomic<ULONG> g_failCount{0};

// Whether an allocation with `tag` is to fail (QwPoolFailNext).
bool InjectedFailure(ULONG tag)
{
    // Keeps the usual case, with no failures requested, free of a shared lock. The count is read
    // again under the lock, since another thread may have used up the last failure in between.
    if (!g_failCount.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> g(g_failLock);
    // A stored tag of 0 matches every allocation. Allocations with another tag pass and do not use
    // up the count.
    if (g_failCount.load() && (g_failTag == 0 || g_failTag == tag)) {
        g_failCount--;
        return true;
    }
    return false;
}

// Visits every live block (shard locks taken one at a time).
template <class F>
void ForEachBlock(F f)
{
    // The callback runs with a shard lock held, so it must not allocate or free pool. As the
    // shards are visited in turn, totals taken while other threads allocate are not a snapshot of
    // one moment.
    for (PoolShard &shard : g_poolShards) {
        std::lock_guard<std::mutex> g(shard.lock);
        for (PoolHeader *h = shard.head.next; h != &shard.head; h = h->next)
            f(h);
    }
}
} // namespace

unsigned long PoolCheckDriver(PDRIVER_OBJECT driver, bool report)
{
    // Takes every block still charged to the driver off the lists, reports it if asked, and frees
    // it. Entries parked in a lookaside list count too. Pointers the driver kept to these blocks
    // are dead afterwards.
    std::vector<PoolHeader *> leaked;
    for (PoolShard &shard : g_poolShards) {
        std::lock_guard<std::mutex> g(shard.lock);
        for (PoolHeader *h = shard.head.next; h != &shard.head;) {
            // The successor is fetched first, so the walk does not depend on the links of a block
            // that has just been unlinked.
            PoolHeader *next = h->next;
            if (h->driver == driver) {
                h->prev->next = h->next;
                h->next->prev = h->prev;
                leaked.push_back(h);
            }
            h = next;
        }
    }
    // Reporting waits until the shard locks are released, because Fail may call a handler that
    // uses the pool or asks for its counters.
    for (PoolHeader *h : leaked) {
        if (report)
            Fail("pool leaked at unload: %zu bytes with tag %s", (size_t)h->size, TagText(h->tag).c_str());
        h->magic = kPoolDead;
        free(h);
    }
    return (unsigned long)leaked.size();
}

unsigned long PoolReportAll()
{
    // Collects sizes and tags first and reports after the locks are dropped. Unlike
    // PoolCheckDriver it leaves the blocks allocated, so a second call reports them again.
    std::vector<std::pair<SIZE_T, ULONG>> all;
    ForEachBlock([&](PoolHeader *h) { all.emplace_back(h->size, h->tag); });
    for (auto &b : all)
        Fail("pool still allocated: %zu bytes with tag %s", (size_t)b.first, TagText(b.second).c_str());
    return (unsigned long)all.size();
}

// ---- remove locks -------------------------------------------------------------------------

// Known remove locks and their drivers; acquisitions are counted in the lock
// itself, so the checks read IoCount (1 when nothing is held).
namespace {
struct RemoveLockInfo {
    PDRIVER_OBJECT driver;
};
// Guards the map only. The counts inside the locks are atomics and are changed without it.
std::mutex g_rlLock;
// Keyed by the lock's address and ordered, which lets RemoveLockForgetRange find all locks inside
// one stretch of memory.
auto &g_removeLocks = *new std::map<const void *, RemoveLockInfo>; // never destroyed

LONG HeldCount(const void *lock)
{
    PIO_REMOVE_LOCK l = (PIO_REMOVE_LOCK)lock;
    // Once removal has begun the lock's own count is given up as well, so subtracting 1 would no
    // longer give the holders; such a lock is taken as not held. Before that, an IoCount of 3
    // means 2 acquisitions.
    if (__atomic_load_n(&l->Removed, __ATOMIC_ACQUIRE))
        return 0;
    return __atomic_load_n(&l->IoCount, __ATOMIC_ACQUIRE) - 1;
}
} // namespace

void RemoveLockForgetRange(const void *begin, size_t size, bool report)
{
    // Drops the locks that lie in [begin, begin + size). It reads their counts, so the memory must
    // still be valid when this is called, that is, before it is freed.
    std::vector<std::pair<const void *, LONG>> bad;
    {
        std::lock_guard<std::mutex> g(g_rlLock);
        auto it = g_removeLocks.lower_bound(begin);
        while (it != g_removeLocks.end() && (const char *)it->first < (const char *)begin + size) {
            LONG held = HeldCount(it->first);
            if (held != 0)
                bad.emplace_back(it->first, held);
            it = g_removeLocks.erase(it);
        }
    }
    // Failures are reported after g_rlLock is released, so a handler may work with remove locks
    // itself.
    if (report)
        for (auto &b : bad)
            Fail("remove lock %p deleted with %ld acquisitions not released", b.first, (long)b.second);
}

unsigned long RemoveLockCheckDriver(PDRIVER_OBJECT driver)
{
    // Forgets all locks of the driver, held or not, so the map keeps no addresses into memory that
    // goes away with it. The result counts the locks still held, not their acquisitions.
    std::vector<std::pair<const void *, LONG>> bad;
    {
        std::lock_guard<std::mutex> g(g_rlLock);
        for (auto it = g_removeLocks.begin(); it != g_removeLocks.end();) {
            if (it->second.driver == driver) {
                LONG held = HeldCount(it->first);
                if (held != 0)
                    bad.emplace_back(it->first, held);
                it = g_removeLocks.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &b : bad)
        Fail("remove lock %p still held %ld times at unload", b.first, (long)b.second);
    return (unsigned long)bad.size();
}

} // namespace qwk

using namespace qwk;

extern "C" {

// ---- IRQL ------------------------------------------------------------------------------------

KIRQL KeGetCurrentIrql(void) { return t_irql; }

} // extern "C"

namespace qwk {
// Checks the calling thread's simulated IRQL against the highest one allowed. After a handled
// failure the routine that called this carries on.
void CheckIrql(const char *routine, KIRQL highest)
{
    if (t_irql > highest)
        Fail("%s at IRQL %u: it may be called at %s at most", routine, t_irql,
             highest == PASSIVE_LEVEL ? "PASSIVE_LEVEL (0)"
             : highest == APC_LEVEL   ? "APC_LEVEL (1)"
                                      : "DISPATCH_LEVEL (2)");
}
} // namespace qwk

extern "C" {

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    // Raising may stay at the same level but not go down, and KeLowerIrql mirrors this. After a
    // handled failure the new level is still set, so later checks go by what the driver asked for.
    if (NewIrql < t_irql)
        Fail("KeRaiseIrql to %u below the current IRQL %u", NewIrql, t_irql);
    *OldIrql = t_irql;
    t_irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > t_irql)
        Fail("KeLowerIrql to %u above the current IRQL %u", NewIrql, t_irql);
    t_irql = NewIrql;
}

// ---- pool ---------------------------------------------------------------------------------------

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    // Paged pool may be touched only below DISPATCH_LEVEL. Both kinds of pool come from the same
    // heap here, so the pool type matters to this check alone.
    if (PoolType == PagedPool && t_irql >= DISPATCH_LEVEL)
        Fail("paged pool allocation (tag %s) at IRQL %u", TagText(Tag).c_str(), t_irql);
    else
        CheckIrql("ExAllocatePoolWithTag", DISPATCH_LEVEL);
    if (Tag == 0)
        Fail("pool allocation without a tag");
    // An injected failure looks to the driver just like exhausted memory: a null result and no
    // verifier report.
    if (InjectedFailure(Tag))
        return nullptr;
    // Refuses absurd sizes before the header size is added, so that sum cannot wrap round to a
    // small number.
    if (NumberOfBytes > ((SIZE_T)1 << 40))
        return nullptr;
    // A request for zero bytes still gets one, so it returns a pointer of its own; the recorded
    // size stays 0. The contents are not cleared.
    PoolHeader *h = (PoolHeader *)malloc(sizeof(PoolHeader) + (NumberOfBytes ? NumberOfBytes : 1));
    if (!h)
        return nullptr;
    h->driver = t_driver;
    h->size = NumberOfBytes;
    h->tag = Tag;
    h->magic = kPoolLive;
    h->shard = (uint32_t)(ThreadNumber() % kPoolShards);
    PoolShard &shard = g_poolShards[h->shard];
    {
        // The header is filled in before this point, so a thread walking the list never meets a
        // half-written block.
        std::lock_guard<std::mutex> g(shard.lock);
        h->next = &shard.head;
        h->prev = shard.head.prev;
        shard.head.prev->next = h;
        shard.head.prev = h;
    }
    return h + 1;
}

// Shared by both free routines; ExFreePool has no tag to compare and passes checkTag as false. A
// wrong tag is reported but the block is freed all the same, while a bad pointer is reported and
// left alone.
static void FreePool(PVOID P, ULONG Tag, bool checkTag)
{
    if (!P) {
        Fail("freeing a null pool pointer");
        return;
    }
    PoolHeader *h = HeaderOf(P);
    // The shard number is checked along with the magic because it is used as an array index below.
    if (h->magic != kPoolLive || h->shard >= kPoolShards) {
        Fail("freeing %p, which is not an allocated pool block (freed twice?)", P);
        return;
    }
    if (checkTag && h->tag != Tag)
        Fail("pool block %p allocated with tag %s freed with tag %s", P, TagText(h->tag).c_str(), TagText(Tag).c_str());
    {
        std::lock_guard<std::mutex> g(g_poolShards[h->shard].lock);
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }
    // Marked dead before free, so that the header no longer passes for a live block.
    h->magic = kPoolDead;
    free(h);
}

PVOID ExAllocatePool2(ULONGLONG Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    CheckIrql("ExAllocatePool2", DISPATCH_LEVEL);
    bool paged = (Flags & POOL_FLAG_PAGED) != 0;
    // The two sides are equal when both flags are given or neither is, and both cases are refused.
    if (paged == ((Flags & POOL_FLAG_NON_PAGED) != 0)) {
        Fail("ExAllocatePool2 with flags 0x%llx: name exactly one of paged and non-paged pool",
             (unsigned long long)Flags);
        return nullptr;
    }
    PVOID p = ExAllocatePoolWithTag(paged ? PagedPool : NonPagedPoolNx, NumberOfBytes, Tag);
    // This routine promises zeroed memory, which ExAllocatePoolWithTag does not provide.
    if (p)
        memset(p, 0, NumberOfBytes);
    return p;
}

void ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    CheckIrql("ExFreePoolWithTag", DISPATCH_LEVEL);
    FreePool(P, Tag, true);
}
void ExFreePool(PVOID P) { FreePool(P, 0, false); }

// ---- lookaside lists -----------------------------------------------------------------------------

// Freed entries wait in the list (up to its depth) for the next allocation
// of the same size: no pool call, no lock but the list's own. They stay
// pool blocks of the list's tag, so a driver that forgets to delete its
// list is told so at unload. The depth is deeper than Windows' 256: the
// layer's pool is the C heap, which (unlike non-paged pool) gives memory
// back and faults it in again when a burst of records is freed and
// allocated anew.
namespace {
constexpr USHORT kLookasideDepth = 1024;

void LookasideLock(PNPAGED_LOOKASIDE_LIST l)
{
    // Waits on plain reads and retries the exchange only when the lock looks free, which spares
    // the cache line. After 64 looks it yields, since the holder may have been preempted.
    unsigned spins = 0;
    while (__atomic_exchange_n(&l->Lock, 1, __ATOMIC_ACQUIRE) != 0)
        while (__atomic_load_n(&l->Lock, __ATOMIC_RELAXED) != 0)
            if (++spins > 64)
                sched_yield();
}

void LookasideUnlock(PNPAGED_LOOKASIDE_LIST l) { __atomic_store_n(&l->Lock, 0, __ATOMIC_RELEASE); }
} // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Allocate, PVOID Free, ULONG Flags,
                                     SIZE_T Size, ULONG Tag, USHORT Depth)
{
    CheckIrql("ExInitializeNPagedLookasideList", DISPATCH_LEVEL);
    // Reported only: the routines are not stored, so after a handled failure the list works with
    // the ordinary pool.
    if (Allocate || Free)
        Fail("lookaside lists with allocate or free routines of their own are not supported");
    (void)Flags;
    (void)Depth; // the system chooses the depth, as on Windows
    memset(Lookaside, 0, sizeof *Lookaside);
    // A waiting entry holds the list link in its own first bytes, so it must be large enough for
    // one. With 8-byte pointers a requested size of 4 becomes 8, and the size check on free
    // compares against this rounded value.
    Lookaside->Size = Size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : Size;
    Lookaside->Tag = Tag;
    Lookaside->Depth = kLookasideDepth;
    Lookaside->Magic = kPoolLive;
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    CheckIrql("ExDeleteNPagedLookasideList", DISPATCH_LEVEL);
    if (Lookaside->Magic != kPoolLive) {
        Fail("ExDeleteNPagedLookasideList on a list that is not initialised (deleted twice?)");
        return;
    }
    LookasideLock(Lookaside);
    // Detaches the whole chain and marks the list dead in one locked step. An entry freed by
    // another thread after that sees the dead mark and goes to the pool instead of into a list
    // nobody will empty.
    PSINGLE_LIST_ENTRY e = Lookaside->ListHead.Next;
    Lookaside->ListHead.Next = nullptr;
    Lookaside->Count = 0;
    Lookaside->Magic = kPoolDead;
    LookasideUnlock(Lookaside);
    while (e) {
        // The link lives inside the entry, so it has to be read before the entry is freed.
        PSINGLE_LIST_ENTRY next = e->Next;
        ExFreePoolWithTag(e, Lookaside->Tag);
        e = next;
    }
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    CheckIrql("ExAllocateFromNPagedLookasideList", DISPATCH_LEVEL);
    if (Lookaside->Magic != kPoolLive) {
        Fail("allocation from a lookaside list that is not initialised");
        return nullptr;
    }
    // Asked here as well as in the pool, because an allocation served from the list never reaches
    // the pool and would otherwise escape the injected failure.
    if (InjectedFailure(Lookaside->Tag))
        return nullptr;
    LookasideLock(Lookaside);
    Lookaside->TotalAllocates++;
    PSINGLE_LIST_ENTRY e = PopEntryList(&Lookaside->ListHead);
    if (e)
        Lookaside->Count--;
    else
        Lookaside->AllocateMisses++;
    LookasideUnlock(Lookaside);
    if (e) {
        // The block was charged to whoever allocated it last. It now belongs to the current
        // driver, or stays as it was when there is none, so the unload check names the right one.
        HeaderOf(e)->driver = t_driver ? t_driver : HeaderOf(e)->driver;
        return e;
    }
    return ExAllocatePoolWithTag(NonPagedPoolNx, Lookaside->Size, Lookaside->Tag);
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    CheckIrql("ExFreeToNPagedLookasideList", DISPATCH_LEVEL);
    PoolHeader *h = HeaderOf(Entry);
    // Entries come from the pool with exactly this tag and rounded size, so a mismatch means the
    // entry belongs elsewhere.
    if (h->magic != kPoolLive || h->tag != Lookaside->Tag || h->size != Lookaside->Size) {
        Fail("freeing %p to a lookaside list it does not come from", Entry);
        return;
    }
    LookasideLock(Lookaside);
    Lookaside->TotalFrees++;
    if (Lookaside->Count < Lookaside->Depth && Lookaside->Magic == kPoolLive) {
        PushEntryList(&Lookaside->ListHead, (PSINGLE_LIST_ENTRY)Entry);
        Lookaside->Count++;
        // A null Entry means the list has taken it. Otherwise the list was full or just deleted,
        // and the block goes back to the pool after the lock is released.
        Entry = nullptr;
    } else {
        Lookaside->FreeMisses++;
    }
    LookasideUnlock(Lookaside);
    if (Entry)
        ExFreePoolWithTag(Entry, Lookaside->Tag);
}

// Makes the next `count` allocations with this tag return null; tag 0 means whatever tag comes. A
// new call replaces the earlier request and does not add to it, and count 0 cancels it.
void QwPoolFailNext(ULONG tag, ULONG count)
{
    std::lock_guard<std::mutex> g(g_failLock);
    g_failTag = tag;
    g_failCount = count;
}

// Sums the requested sizes without headers; tag 0 covers all tags. Entries waiting in lookaside
// lists are still live blocks and are included.
SIZE_T QwPoolBytes(ULONG tag)
{
    SIZE_T n = 0;
    ForEachBlock([&](PoolHeader *h) {
        if (tag == 0 || h->tag == tag)
            n += h->size;
    });
    return n;
}

SIZE_T QwPoolBlocks(ULONG tag)
{
    SIZE_T n = 0;
    ForEachBlock([&](PoolHeader *h) {
        if (tag == 0 || h->tag == tag)
            n++;
    });
    return n;
}

// ---- memory and strings ---------------------------------------------------------------------------

SIZE_T RtlCompareMemory(const void *a, const void *b, SIZE_T n)
{
    // Returns how many leading bytes are equal, so two buffers match when the result is n; unlike
    // memcmp, 0 means they differ at the first byte.
    const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
    SIZE_T i = 0;
    while (i < n && x[i] == y[i])
        i++;
    return i;
}

void RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s)
{
    size_t n = 0;
    if (s)
        while (s[n])
            n++;
    // Lengths are 16-bit byte counts. 0x7FFE characters give Length 0xFFFC and MaximumLength
    // 0xFFFE; more would overflow with the terminator included. Longer text is cut in the count
    // only.
    if (n > 0x7FFE)
        n = 0x7FFE;
    // The string is borrowed, not copied: it must outlive the descriptor, and must not be passed
    // to RtlFreeUnicodeString unless it came from the pool.
    d->Buffer = (PWSTR)s;
    d->Length = (USHORT)(n * 2);
    d->MaximumLength = s ? (USHORT)(n * 2 + 2) : 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c)
{
    if (c >= 'a' && c <= 'z')
        return (WCHAR)(c - 'a' + 'A');
    // Latin-1 supplement and Latin Extended-A, which is all an instance id
    // can reasonably carry.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return (WCHAR)(c - 0x20);
    // The capital of this letter lies outside Latin-1, so the fixed distance of 0x20 does not
    // apply.
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x100 && c <= 0x17F && (c & 1) && c != 0x131 && c != 0x138 && c != 0x149 && !(c >= 0x139 && c <= 0x148) &&
        !(c >= 0x179 && c <= 0x17E))
        return (WCHAR)(c - 1);
    // In these two stretches the capitals have odd codes and the small letters even ones, the
    // reverse of their surroundings: 0x13A becomes 0x139.
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && !(c & 1))
        return (WCHAR)(c - 1);
    return c;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci)
{
    // The first differing character decides; if there is none, the shorter string sorts first.
    // "AB" against "ABC" gives 2 - 3 = -1.
    size_t na = a->Length / 2, nb = b->Length / 2;
    for (size_t i = 0; i < na && i < nb; i++) {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (ci) {
            x = RtlUpcaseUnicodeChar(x);
            y = RtlUpcaseUnicodeChar(y);
        }
        if (x != y)
            return (LONG)x - (LONG)y;
    }
    return (LONG)na - (LONG)nb;
}

void RtlFreeUnicodeString(PUNICODE_STRING s)
{
    // The buffer must be a pool block. Clearing the fields makes a second call on the same
    // descriptor do nothing.
    if (s && s->Buffer) {
        ExFreePool(s->Buffer);
        s->Buffer = nullptr;
        s->Length = s->MaximumLength = 0;
    }
}

// ---- spin locks ----------------------------------------------------------------------------------

void KeInitializeSpinLock(PKSPIN_LOCK l)
{
    __atomic_store_n(&l->Locked, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&l->Owner, 0, __ATOMIC_RELAXED);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK l)
{
    long me = ThreadNumber();
    // Only this thread can have stored its own number here, so a relaxed read is enough to
    // recognise it. Going on would spin for ever on a lock that this thread itself must release.
    if (__atomic_load_n(&l->Owner, __ATOMIC_RELAXED) == me) {
        Fail("spin lock %p acquired again by the thread that holds it", (void *)l);
        return;
    }
    unsigned spins = 0;
    while (__atomic_exchange_n(&l->Locked, 1, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&l->Locked, __ATOMIC_RELAXED) != 0) {
            if (++spins > 64)
                sched_yield();
        }
    }
    __atomic_store_n(&l->Owner, me, __ATOMIC_RELAXED);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK l)
{
    if (__atomic_load_n(&l->Owner, __ATOMIC_RELAXED) != ThreadNumber())
        Fail("spin lock %p released by a thread that does not hold it", (void *)l);
    // The owner is cleared while the lock is still held. Done after the release, it could wipe out
    // the number that the next holder has just written.
    __atomic_store_n(&l->Owner, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&l->Locked, 0, __ATOMIC_RELEASE);
}

void KeAcquireSpinLock(PKSPIN_LOCK l, PKIRQL old)
{
    if (t_irql > DISPATCH_LEVEL)
        Fail("KeAcquireSpinLock at IRQL %u", t_irql);
    *old = t_irql;
    // The IRQL goes up before the lock is taken and comes down only after it is released, so the
    // thread is at DISPATCH_LEVEL for as long as it holds the lock.
    t_irql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(l);
}

void KeReleaseSpinLock(PKSPIN_LOCK l, KIRQL newIrql)
{
    KeReleaseSpinLockFromDpcLevel(l);
    t_irql = newIrql;
}

// ---- events ---------------------------------------------------------------------------------------

static long Futex(volatile int *addr, int op, int val, const struct timespec *ts)
{
    return syscall(SYS_futex, (int *)addr, op, val, ts, nullptr, 0);
}

// State holds the signal in bit 0 and the number of sleeping (or about to
// sleep) waiters above it, so that a setter learns in the same atomic step
// whether anyone needs waking. After that step the setter no longer touches
// the event: a waiter may return and free it (or leave the stack frame it
// lives in) at once, as drivers do with events they wait on.
enum : int { kSignalled = 1, kSleeper = 2 };

void KeInitializeEvent(PKEVENT e, EVENT_TYPE type, BOOLEAN state)
{
    e->Type = (LONG)type;
    __atomic_store_n(&e->State, state ? kSignalled : 0, __ATOMIC_RELEASE);
}

LONG KeSetEvent(PKEVENT e, LONG, BOOLEAN)
{
    CheckIrql("KeSetEvent", DISPATCH_LEVEL);
    // Type is read before the signal is set, because the event may be gone right after that. A
    // synchronization event lets one waiter through, a notification event all of them.
    const int wake = e->Type == SynchronizationEvent ? 1 : INT_MAX;
    int prev = __atomic_fetch_or(&e->State, kSignalled, __ATOMIC_SEQ_CST);
    // With two sleepers and no signal the word is 4, and setting it gives 5. If the signal was
    // already set, the call that set it has done the waking.
    if (!(prev & kSignalled) && prev >= kSleeper)
        Futex(&e->State, FUTEX_WAKE_PRIVATE, wake, nullptr); // the address only
    return prev & kSignalled;
}

LONG KeResetEvent(PKEVENT e) { return __atomic_fetch_and(&e->State, ~kSignalled, __ATOMIC_ACQ_REL) & kSignalled; }
void KeClearEvent(PKEVENT e) { __atomic_fetch_and(&e->State, ~kSignalled, __ATOMIC_ACQ_REL); }
LONG KeReadStateEvent(PKEVENT e) { return __atomic_load_n(&e->State, __ATOMIC_ACQUIRE) & kSignalled; }

constexpr int kMinSpin = 8, kMaxSpin = 1000;
// Per-thread number of spins: it doubles on success up to kMaxSpin (64, 128, 256, 512, 1000) and
// halves on failure down to kMinSpin (64, 32, 16, 8).
thread_local int t_spinBudget = 64;
thread_local unsigned t_spinProbe = 0;
const bool g_severalCpus = sysconf(_SC_NPROCESSORS_ONLN) > 1;

static bool SpinWorthTrying()
{
    if (!g_severalCpus)
        return false;
    // At the floor, spin only on every eighth wait, to notice a change.
    return t_spinBudget > kMinSpin || (++t_spinProbe & 7) == 0;
}

// Takes the signal if there is one. A notification event stays set for the others. On a
// synchronization event the compare-exchange lets exactly one waiter clear the bit and keeps the
// sleeper count; when it fails, v is reloaded and tested again.
static bool TryConsume(PKEVENT e)
{
    int v = __atomic_load_n(&e->State, __ATOMIC_SEQ_CST);
    if (e->Type != SynchronizationEvent)
        return (v & kSignalled) != 0;
    while (v & kSignalled)
        if (__atomic_compare_exchange_n(&e->State, &v, v & ~kSignalled, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    return false;
}

// Tries to take the signal at once, then by spinning, then by sleeping on the futex. The object is
// treated as an event whatever it is, so only a PKEVENT may be passed.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    PKEVENT e = (PKEVENT)Object;
    bool forever = Timeout == nullptr;
    LONGLONG t = forever ? 0 : Timeout->QuadPart;
    if (t_irql >= DISPATCH_LEVEL && (forever || t != 0))
        Fail("wait at IRQL %u (only a zero time-out may wait at dispatch level)", t_irql);
    if (TryConsume(e))
        return STATUS_SUCCESS;
    // A zero time-out is a poll: it returns before the thread spins or registers as a sleeper.
    if (!forever && t == 0)
        return STATUS_TIMEOUT;
    struct timespec deadline {};
    if (!forever) {
        // Relative times are negative; absolute ones are treated as relative
        // to now as well, which is all our drivers need.
        LONGLONG hundredNs = t < 0 ? -t : t;
        // The time-out is in units of 100 ns. -15000000 is 1.5 s: one second and 500000000 ns are
        // added, and a nanosecond sum of 1200000000 carries into one more second and 200000000.
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += (time_t)(hundredNs / 10000000);
        deadline.tv_nsec += (long)((hundredNs % 10000000) * 100);
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000;
        }
    }
    // A short spin first when it pays: events are often set within
    // microseconds, and a waiter caught spinning costs its setter no
    // wake-up. Each thread learns how often its spins end in the signal and
    // spins longer while they do, less (down to a rare probe) while they do
    // not; on one processor it never spins.
    if (SpinWorthTrying()) {
        const int budget = t_spinBudget;
        for (int spin = 0; spin < budget; spin++) {
            if ((__atomic_load_n(&e->State, __ATOMIC_RELAXED) & kSignalled) && TryConsume(e)) {
                t_spinBudget = budget * 2 > kMaxSpin ? kMaxSpin : budget * 2;
                return STATUS_SUCCESS;
            }
            __builtin_ia32_pause();
        }
        t_spinBudget = budget / 2 < kMinSpin ? kMinSpin : budget / 2;
    }
    // Adds this thread to the sleeper count for as long as it waits; the destructor takes it off
    // on every way out. It must be counted before the signal is tested again below, or a setter
    // could see no sleeper and skip the wake-up.
    struct Sleeper {
        PKEVENT e;
        explicit Sleeper(PKEVENT ev) : e(ev) { __atomic_add_fetch(&e->State, kSleeper, __ATOMIC_SEQ_CST); }
        ~Sleeper() { __atomic_sub_fetch(&e->State, kSleeper, __ATOMIC_SEQ_CST); }
    } sleeper(e);
    for (;;) {
        if (TryConsume(e))
            return STATUS_SUCCESS;
        // Sleeps unless the word changed since (set, or another sleeper).
        const int seen = __atomic_load_n(&e->State, __ATOMIC_SEQ_CST) & ~kSignalled;
        if (forever) {
            // The result is not looked at: a wake-up, an interrupted call and a changed word all
            // lead back to TryConsume.
            Futex(&e->State, FUTEX_WAIT_PRIVATE, seen, nullptr);
        } else {
            struct timespec now {
            }, rel{};
            // The remaining time is worked out afresh on each pass, so early wake-ups do not
            // lengthen the wait.
            clock_gettime(CLOCK_MONOTONIC, &now);
            rel.tv_sec = deadline.tv_sec - now.tv_sec;
            rel.tv_nsec = deadline.tv_nsec - now.tv_nsec;
            if (rel.tv_nsec < 0) {
                rel.tv_sec--;
                rel.tv_nsec += 1000000000;
            }
            if (rel.tv_sec < 0)
                return TryConsume(e) ? STATUS_SUCCESS : STATUS_TIMEOUT;
            Futex(&e->State, FUTEX_WAIT_PRIVATE, seen, &rel);
        }
    }
}

// ---- remove locks ----------------------------------------------------------------------------------

void IoInitializeRemoveLock(PIO_REMOVE_LOCK l, ULONG tag, ULONG, ULONG highWatermark)
{
    l->Removed = 0;
    // The lock starts with one count of its own, so IoCount cannot reach 0 until
    // IoReleaseRemoveLockAndWait gives that count up.
    l->IoCount = 1;
    l->AllocateTag = tag;
    l->HighWatermark = highWatermark;
    KeInitializeEvent(&l->RemoveEvent, NotificationEvent, FALSE);
    std::lock_guard<std::mutex> g(g_rlLock);
    // Charges the lock to the current driver. Initialising a lock again at the same address
    // replaces its entry.
    g_removeLocks[l] = RemoveLockInfo{t_driver};
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK l, PVOID)
{
    CheckIrql("IoAcquireRemoveLock", DISPATCH_LEVEL);
    // Counts first and looks at Removed afterwards. In the other order a remover could finish
    // between the two steps and free the device while this caller believes it holds the lock.
    LONG n = __atomic_add_fetch(&l->IoCount, 1, __ATOMIC_ACQ_REL);
    if (__atomic_load_n(&l->Removed, __ATOMIC_ACQUIRE)) {
        // Backing out may itself take the count to 0, and then this thread has to wake the
        // remover.
        if (__atomic_sub_fetch(&l->IoCount, 1, __ATOMIC_ACQ_REL) == 0)
            KeSetEvent(&l->RemoveEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    if (n <= 1)
        Fail("remove lock %p acquired before IoInitializeRemoveLock or after its last release", (void *)l);
    else if (l->HighWatermark && (ULONG)(n - 1) > l->HighWatermark)
        Fail("remove lock %p held %ld times, above its high-water mark %u", (void *)l, (long)(n - 1),
             (unsigned)l->HighWatermark);
    return STATUS_SUCCESS;
}

static void ReleaseOnce(PIO_REMOVE_LOCK l, bool waiting)
{
    LONG n = __atomic_sub_fetch(&l->IoCount, 1, __ATOMIC_ACQ_REL);
    bool removed = __atomic_load_n(&l->Removed, __ATOMIC_ACQUIRE) != 0;
    // Until removal the lock keeps its own count of 1; after it, 0 is the end.
    if (n < (removed ? 0 : 1) || (n == 0 && !waiting && !removed)) {
        // Undoes the surplus release, so that after a handled failure the lock still has its own
        // count: 1 dropped to 0 goes back to 1.
        __atomic_add_fetch(&l->IoCount, 1, __ATOMIC_ACQ_REL);
        Fail("remove lock %p released more often than acquired", (void *)l);
        return;
    }
    if (n == 0)
        KeSetEvent(&l->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK l, PVOID)
{
    CheckIrql("IoReleaseRemoveLock", DISPATCH_LEVEL);
    ReleaseOnce(l, false);
}

void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK l, PVOID)
{
    if (t_irql != PASSIVE_LEVEL)
        Fail("IoReleaseRemoveLockAndWait at IRQL %u", t_irql);
    // Set before the two releases, so new acquisitions are refused and ReleaseOnce accepts a count
    // of 0. With one other holder the count goes 3, 2, 1, and that holder's release reaches 0 and
    // sets the event.
    __atomic_store_n(&l->Removed, 1, __ATOMIC_RELEASE);
    ReleaseOnce(l, true); // the caller's own acquisition
    ReleaseOnce(l, true); // the lock's own count
    KeWaitForSingleObject(&l->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}

// ---- debug output ----------------------------------------------------------------------------------

static std::mutex g_debugLock;
static QW_DEBUG_SINK g_debugSink = nullptr;
static void *g_debugContext = nullptr;

void QwSetDebugSink(QW_DEBUG_SINK sink, void *context)
{
    std::lock_guard<std::mutex> g(g_debugLock);
    g_debugSink = sink;
    g_debugContext = context;
}

// Translates driver format strings piece by piece, because 'l' means 32 bits there but 64 in this
// C library, and %wZ, %ws and %S need converting to UTF-8. Arguments must be taken from ap in
// order and with the right width, or those after them are misread.
static void FormatInto(std::string &out, const char *fmt, va_list ap)
{
    for (const char *p = fmt; *p;) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out.push_back('%');
            p++;
            continue;
        }
        while (*p && strchr("-+ #0", *p))
            p++;
        while (*p >= '0' && *p <= '9')
            p++;
        if (*p == '.') {
            p++;
            while (*p >= '0' && *p <= '9')
                p++;
        }
        // Collects the size letters in whatever order they come; 'h' is skipped because such
        // arguments are passed as int anyway.
        int longs = 0;
        bool wide = false, size = false;
        for (;;) {
            if (*p == 'l') {
                longs++;
                p++;
            } else if (*p == 'h') {
                p++;
            } else if (*p == 'w') {
                wide = true;
                p++;
            } else if (*p == 'z' || *p == 'I') {
                size = true;
                p++;
                if (p[0] == '6' && p[1] == '4')
                    p += 2;
            } else {
                break;
            }
        }
        // If the format ends in the middle of a conversion, conv is 0 and the default case prints
        // the unfinished text as it stands.
        char conv = *p ? *p++ : '\0';
        std::string piece(start, p);
        char buf[128];
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c': {
            // Rebuild the conversion in the C library's terms.
            std::string s(start, p);
            std::string flags;
            for (char c : s)
                if (c != 'l' && c != 'w' && c != 'z' && c != 'I' && c != 'h')
                    flags.push_back(c);
            // The conversion letter is taken off so that "ll" can go in front of it. "%-8lu" is
            // rebuilt as "%-8u" and reads an int; "%llx" comes out as "%llx" and reads a long
            // long.
            flags.pop_back();
            if (size || longs >= 2) {
                flags += "ll";
                flags.push_back(conv);
                snprintf(buf, sizeof buf, flags.c_str(), va_arg(ap, long long));
            } else {
                // ULONG/LONG are 32-bit here, as on Windows.
                flags.push_back(conv);
                snprintf(buf, sizeof buf, flags.c_str(), va_arg(ap, int));
            }
            out += buf;
            break;
        }
        case 'p':
            snprintf(buf, sizeof buf, "%p", va_arg(ap, void *));
            out += buf;
            break;
        case 's':
            if (wide) {
                out += U8(va_arg(ap, PCWSTR));
            } else {
                const char *s = va_arg(ap, const char *);
                out += s ? s : "(null)";
            }
            break;
        case 'S': out += U8(va_arg(ap, PCWSTR)); break;
        case 'Z': out += U8((PCUNICODE_STRING)va_arg(ap, PUNICODE_STRING)); break;
        // An unknown conversion is copied out literally and takes no argument from ap.
        default: out += piece; break;
        }
    }
}

ULONG DbgPrintEx(ULONG component, ULONG level, PCSTR fmt, ...)
{
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    FormatInto(text, fmt, ap);
    va_end(ap);
    // The text is formatted before the lock is taken. The sink runs under the lock, which keeps
    // messages from overlapping, so it must not call DbgPrintEx or QwSetDebugSink itself.
    std::lock_guard<std::mutex> g(g_debugLock);
    if (g_debugSink)
        g_debugSink(component, level, text.c_str(), g_debugContext);
    else if (getenv("QW_KERNEL_DEBUG"))
        fprintf(stderr, "[%u:%u] %s", (unsigned)component, (unsigned)level, text.c_str());
    return 0;
}

// ---- verifier -----------------------------------------------------------------------------------------

void QwSetVerifierHandler(QW_VERIFIER_HANDLER handler, void *context)
{
    std::lock_guard<std::mutex> g(g_verifierLock);
    g_handler = handler;
    g_handlerContext = context;
}

unsigned long QwVerifierFailures(void) { return g_failures.load(); }

// The result comes from malloc, not from the pool: the caller owns it and releases it with free.
// Null text gives an empty string; a null result means memory ran out.
WCHAR *QwUtf16FromUtf8(const char *text)
{
    std::u16string s = U16(text);
    WCHAR *r = (WCHAR *)malloc((s.size() + 1) * sizeof(WCHAR));
    if (!r)
        return nullptr;
    memcpy(r, s.data(), s.size() * sizeof(WCHAR));
    r[s.size()] = 0;
    return r;
}

char *QwUtf8FromUtf16(PCWSTR text)
{
    // Null text is handled here because U8 would turn it into "(null)". Ownership is as for
    // QwUtf16FromUtf8.
    std::string s = text ? U8(text) : std::string();
    char *r = (char *)malloc(s.size() + 1);
    if (!r)
        return nullptr;
    memcpy(r, s.c_str(), s.size() + 1);
    return r;
}

} // extern "C"
