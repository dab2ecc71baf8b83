// Reader arrival and removal: the document's system list against a fresh
// enumeration.
#include "readers/DeviceChange.h"

#include "engine/VarnoltDoc.h"
#include "readers/SCDevice.h"

#include <memory>
#include <vector>

namespace {

// Whether list holds a reader that is not removed and matches probe (the
// system list's own rule when it has one).
bool ListContains(const IReader& list, const ReaderInfo& probe)
{
    if (const auto* sc = dynamic_cast<const CSCDevice*>(&list))
        return sc->Contains(&probe);
    if (!probe.InstanceId)
        return false;
    const std::string& p = *probe.InstanceId;
    for (unsigned i = 0; i < list.GetCount(); ++i) {
        const ReaderInfo* r = list.GetAt(i);
        if (r == nullptr || r->Removed || !r->InstanceId)
            continue;
        const std::string& id = *r->InstanceId;
        if (id.size() <= p.size() && p.compare(0, id.size(), id) == 0)
            return true;
    }
    return false;
}

std::vector<ReaderInfo> Snapshot(const IReader& list)
{
    std::vector<ReaderInfo> out;
    for (unsigned i = 0; i < list.GetCount(); ++i)
        if (const ReaderInfo* r = list.GetAt(i))
            out.push_back(*r);
    return out;
}

}  // namespace

void ApplyDeviceChange(CVarnoltDoc& doc, int removed)
{
    IReader* system = doc.GetSystemReaders();
    if (system == nullptr)
        return;
    const bool hadMonitored = system->AnyMonitored();
    std::unique_ptr<IReader> fresh = MakeSystemReaderList();

    // Walk a copy of the list, so that every reader is visited once even
    // when an earlier one is erased during the pass.
    const IReader& other = removed ? static_cast<const IReader&>(*fresh) : *system;
    const std::vector<ReaderInfo> walked = Snapshot(removed ? *system : *fresh);
    bool added = false;
    for (const ReaderInfo& r : walked) {
        if (r.Removed || ListContains(other, r))
            continue;
        std::string text = removed ? "Device removed: " : "New device found: ";
        if (r.Name)
            text += *r.Name;
        text += " Path: ";
        if (r.InstanceId)
            text += *r.InstanceId;
        if (removed)
            system->Remove(r.Id);
        else
            system->Add(&r);
        added = added || !removed;
        doc.AddMessage(text);
    }
    // The driver comes with the first reader: a window that did not find it
    // looks again.
    if (added)
        doc.CheckDriverAgain();

    if (hadMonitored && !system->AnyMonitored()) {
        doc.OnMonitorStop();
        doc.AddMessage("Call stop monitor!");
    }
    if (IReaderTreeView* tree = doc.GetReaderTree())
        tree->FillTree(doc.GetReaders());
}
