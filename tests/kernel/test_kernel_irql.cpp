// The verifier holds each routine to the IRQL it may be called at: the
// routines that may wait, touch the object namespace or pageable memory
// only at PASSIVE_LEVEL, the rest (non-paged pool, events, remove locks,
// requests) up to DISPATCH_LEVEL.
#include "qw_kernel.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Collects what the verifier reports. The handler is a plain static function, so the instance
// comes back through ctx, and the mutex keeps a report arriving on another thread from racing with
// TakeAll.
struct Findings {
    std::mutex m;
    std::vector<std::string> messages;
    static void Handler(const char* msg, void* ctx)
    {
        auto* f = (Findings*)ctx;
        std::lock_guard<std::mutex> g(f->m);
        f->messages.push_back(msg);
    }
    // Joins the messages, one per line, and empties the list under the same lock, so the next case
    // cannot pass on an earlier case's finding.
    std::string TakeAll()
    {
        std::lock_guard<std::mutex> g(m);
        std::string s;
        for (auto& x : messages)
            s += x + "\n";
        messages.clear();
        return s;
    }
};

// RtlInitUnicodeString stores the pointer and does not copy the characters, so the text must
// outlive the returned string; the literals passed here do.
UNICODE_STRING Text(const char16_t* s)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, (PCWSTR)s);
    return u;
}

TEST(Irql, RoutinesAreCheckedAgainstTheCurrentIrql)
{
    Findings findings;
    QwSetVerifierHandler(Findings::Handler, &findings);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // routine is looked for as a substring of the reported messages, so an entry may hold a piece
    // of message text, as "wait at IRQL" does, instead of a routine's name.
    struct Case {
        const char* routine;
        KIRQL at;
        bool finding;  // expected at that IRQL
        std::function<void()> call;
    } cases[] = {
        {"IoCreateSymbolicLink", DISPATCH_LEVEL, true,
         [] {
             UNICODE_STRING l = Text(u"\\DosDevices\\IrqlCheck"), t = Text(u"\\Device\\Nothing");
             IoCreateSymbolicLink(&l, &t);
         }},
        {"IoDeleteSymbolicLink", DISPATCH_LEVEL, true,
         [] {
             UNICODE_STRING l = Text(u"\\DosDevices\\IrqlCheck");
             IoDeleteSymbolicLink(&l);
         }},
        {"ObReferenceObjectByHandle", DISPATCH_LEVEL, true,
         [] {
             PVOID o = nullptr;
             ObReferenceObjectByHandle((HANDLE)0x7777, 0, nullptr, KernelMode, &o, nullptr);
         }},
        {"ZwOpenKey", DISPATCH_LEVEL, true,
         [] {
             UNICODE_STRING k = Text(u"\\Registry\\Machine\\Nothing");
             OBJECT_ATTRIBUTES a;
             InitializeObjectAttributes(&a, &k, OBJ_CASE_INSENSITIVE, NULL, NULL);
             HANDLE h = nullptr;
             ZwOpenKey(&h, KEY_READ, &a);
         }},
        {"IoGetDeviceInterfaces", DISPATCH_LEVEL, true,
         [] {
             static const GUID none = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
             PWSTR list = nullptr;
             if (NT_SUCCESS(IoGetDeviceInterfaces(&none, nullptr, 0, &list)) && list)
                 ExFreePool(list);
         }},
        {"paged pool allocation", DISPATCH_LEVEL, true,
         [] { ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 8, 0x49727374u), 0x49727374u); }},
        {"wait at IRQL", DISPATCH_LEVEL, true,
         [&] {
             LARGE_INTEGER t;
             // Negative means relative, in 100 ns units, so -10 is 1 microsecond. The event is
             // still unsignalled when this case first runs, and the timeout keeps the wait from
             // hanging.
             t.QuadPart = -10;
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t);
         }},
        // Up to dispatch level: no finding there, one above it.
        {"ExAllocatePoolWithTag", DISPATCH_LEVEL, false,
         [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0x49727374u), 0x49727374u); }},
        {"ExAllocatePoolWithTag", HIGH_LEVEL, true,
         [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0x49727374u), 0x49727374u); }},
        {"KeSetEvent", DISPATCH_LEVEL, false, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }},
        {"KeSetEvent", HIGH_LEVEL, true, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }},
        {"ExFreePoolWithTag", HIGH_LEVEL, true,
         [] {
             // Allocates before raising, so that the free is the only pool call made at
             // HIGH_LEVEL.
             PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0x49727374u);
             KIRQL old;
             KeRaiseIrql(HIGH_LEVEL, &old);
             ExFreePoolWithTag(p, 0x49727374u);
             KeLowerIrql(old);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.routine) + " at " + std::to_string(c.at));
        KIRQL old;
        if (std::string(c.routine) == "ExFreePoolWithTag") {
            c.call();  // raises around the free only
        } else {
            KeRaiseIrql(c.at, &old);
            c.call();
            KeLowerIrql(old);
        }
        std::string all = findings.TakeAll();
        // An expected finding has to name the routine but may come with others, since a case can
        // call several checked routines; a case expected to pass must leave no message at all.
        if (c.finding)
            EXPECT_NE(all.find(c.routine), std::string::npos) << all;
        else
            EXPECT_EQ(all, "");
    }
    // At passive level nothing is found.
    for (const Case& c : cases) {
        // This case raises to HIGH_LEVEL by itself and would report a finding here too.
        if (std::string(c.routine) == "ExFreePoolWithTag")
            continue;
        c.call();
    }
    EXPECT_EQ(findings.TakeAll(), "");
    // findings lives on this stack frame, so the handler must let go of it before the test
    // returns.
    QwSetVerifierHandler(nullptr, nullptr);
    EXPECT_EQ(QwKernelCheck(), 0u);
}

}  // namespace
