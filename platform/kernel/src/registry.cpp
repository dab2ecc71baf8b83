// Registry part of the kernel layer: the values hosts set for drivers
// (service parameters), opened and read the way drivers read them.
#include "internal.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace qwk {

namespace {
// One stored value: its registry type and its raw bytes, which ZwQueryValueKey copies out
// unchanged. A default one has type REG_NONE and no data.
struct Value {
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
};
struct Key {
    std::map<std::string, Value> values; // upper-case value name
};
// Guards both the key map and the set of open handles. ZwQueryValueKey holds it from the handle
// check to the copy, so neither can change halfway.
std::mutex g_registryLock;
// Never destroyed (see the object tables in io.cpp).
auto &g_keys = *new std::map<std::string, Key>; // upper-case full key name
// Open key handles: the address of a block holding the key's name. Their
// low bit is set, which no file handle has.
auto &g_keyHandles = *new std::set<uintptr_t>;

// Setting, deleting and opening a key must all go through this, since the map is searched by the
// exact result: "\a\b\" and "\A\B" both become "\A\B". An empty path stays empty.
std::string KeyName(const std::string &path)
{
    std::string k = Upper(path);
    while (!k.empty() && k.back() == '\\')
        k.pop_back();
    return k;
}
} // namespace

// Tests only the tag bit, not whether the handle is open. The bit is free because a std::string
// allocated with new sits at an even address.
bool IsKeyHandle(HANDLE h) { return ((uintptr_t)h & 1) != 0; }

NTSTATUS CloseKeyHandle(HANDLE h)
{
    std::string *name = nullptr;
    {
        std::lock_guard<std::mutex> g(g_registryLock);
        // The erase both checks the handle and claims it: if two threads close the same one, only
        // the first gets past here to the delete.
        if (!g_keyHandles.erase((uintptr_t)h))
            return STATUS_INVALID_HANDLE;
        name = (std::string *)((uintptr_t)h & ~(uintptr_t)1);
    }
    delete name;
    return STATUS_SUCCESS;
}

} // namespace qwk

using namespace qwk;

extern "C" {

void QwRegistrySetDword(const char *key, const char *value, ULONG data)
{
    if (!key || !value)
        return;
    Value v;
    v.type = REG_DWORD;
    v.data.resize(4);
    memcpy(v.data.data(), &data, 4);
    std::lock_guard<std::mutex> g(g_registryLock);
    // Creates the key if it is missing and replaces a value of the same name.
    g_keys[KeyName(key)].values[Upper(value)] = v;
}

void QwRegistryDeleteKey(const char *key)
{
    if (!key)
        return;
    std::lock_guard<std::mutex> g(g_registryLock);
    // Handles to the key stay open. They hold a name and not a pointer into the map, so queries
    // through them report not found until the key is set again.
    g_keys.erase(KeyName(key));
}

NTSTATUS ZwOpenKey(PHANDLE h, ACCESS_MASK, POBJECT_ATTRIBUTES oa)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Fail("ZwOpenKey at IRQL %u", KeGetCurrentIrql());
    if (!h)
        return STATUS_INVALID_PARAMETER;
    *h = nullptr;
    // Only full names are accepted; opening relative to a root directory handle is refused.
    if (!oa || !oa->ObjectName || !oa->ObjectName->Buffer || oa->RootDirectory)
        return STATUS_OBJECT_NAME_INVALID;
    std::string name = KeyName(U8(oa->ObjectName));
    std::lock_guard<std::mutex> g(g_registryLock);
    if (!g_keys.count(name))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Each open gets its own block, so two handles to one key differ and are closed separately.
    std::string *block = new std::string(name);
    uintptr_t handle = (uintptr_t)block | 1;
    g_keyHandles.insert(handle);
    *h = (HANDLE)handle;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE h, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS cls, PVOID info, ULONG length,
                         PULONG resultLength)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Fail("ZwQueryValueKey at IRQL %u", KeGetCurrentIrql());
    if (resultLength)
        *resultLength = 0;
    if (cls != KeyValuePartialInformation)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(g_registryLock);
    // This must come before the cast below, which reads memory through the handle's address.
    if (!g_keyHandles.count((uintptr_t)h))
        return STATUS_INVALID_HANDLE;
    const std::string &name = *(const std::string *)((uintptr_t)h & ~(uintptr_t)1);
    auto k = g_keys.find(name);
    if (k == g_keys.end())
        return STATUS_OBJECT_NAME_NOT_FOUND; // deleted while open
    // A null value name looks up the empty name.
    auto v = k->second.values.find(Upper(valueName ? U8(valueName) : std::string()));
    if (v == k->second.values.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const ULONG fixed = (ULONG)offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // For a DWORD the fixed part is 12 bytes and need is 16. A length of 8 gives BUFFER_TOO_SMALL,
    // 12 fills in the header and gives BUFFER_OVERFLOW, and 16 returns the data too. The caller
    // learns the 16 in each case if it passed resultLength.
    const ULONG need = fixed + (ULONG)v->second.data.size();
    if (resultLength)
        *resultLength = need;
    if (!info || length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    auto *p = (PKEY_VALUE_PARTIAL_INFORMATION)info;
    p->TitleIndex = 0;
    p->Type = v->second.type;
    p->DataLength = (ULONG)v->second.data.size();
    if (length < need)
        return STATUS_BUFFER_OVERFLOW;
    if (!v->second.data.empty())
        memcpy(p->Data, v->second.data.data(), v->second.data.size());
    return STATUS_SUCCESS;
}

} // extern "C"
