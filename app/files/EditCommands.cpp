// The Edit commands: Copy, Cut, Paste and Undo of the document's items over
// the clipboard, which holds trace items as one XML text.
#include "files/EditCommands.h"

#include "engine/VarnoltDoc.h"
#include "files/Clipboard.h"
#include "files/SoapFile.h"
#include "files/Util.h"
#include "soapH.h"

namespace {

constexpr const char* kRootElement = "ListCmd";

}  // namespace

bool MakeClipboardText(const std::vector<const CTraceItem*>& items, std::string& text)
{
    CUtil util;
    Varnolt1__DataInfoList list;
    for (const CTraceItem* item : items) {
        if (Varnolt1__DataInfoType* info = util.ItemToDataInfo(item))
            list.DataInfo.push_back(info);
    }
    bool made = false;
    if (!list.DataInfo.empty()) {
        CSoapFile file;
        if (struct soap* soap = file.CreateContext()) {
            if (file.WriteList(soap, list, kRootElement) == SOAP_OK) {
                text = file.GetOutputText(soap);
                made = true;
            }
            file.ReleaseContext(soap);
        }
    }
    for (Varnolt1__DataInfoType* info : list.DataInfo)
        delete info;
    return made;
}

size_t ReadClipboardText(const std::string& text, const std::function<void(std::unique_ptr<CTraceItem>)>& take)
{
    CSoapFile file;
    struct soap* soap = file.CreateContext();
    if (soap == nullptr)
        return 0;
    file.SetInputText(text, soap);
    Varnolt1__DataInfoList list;
    // An error ends the reading; what was completed before it is kept.
    file.ReadList(soap, list, kRootElement);
    CUtil util;
    size_t taken = 0;
    for (const Varnolt1__DataInfoType* info : list.DataInfo) {
        // A nil DataInfo element gives no object and no item.
        std::unique_ptr<CTraceItem> item = util.DataInfoToItem(info);
        if (!item)
            continue;
        take(std::move(item));
        ++taken;
    }
    file.ReleaseContext(soap);
    return taken;
}

namespace {

// Copy's steps between opening and closing the clipboard. True when the
// clipboard now holds the selected items.
bool CopySelection(ICmdListView* list, IClipboard* clipboard)
{
    std::vector<const CTraceItem*> items;
    for (int n = 0; const CTraceItem* item = list->GetSelectedItem(n); ++n)
        items.push_back(item);
    std::string text;
    // With nothing selected (or no text made) the clipboard stays as it was.
    if (!MakeClipboardText(items, text))
        return false;
    clipboard->Empty();
    return clipboard->SetText(text);
}

}  // namespace

namespace EditCommands {

void Copy(CVarnoltDoc& doc)
{
    ICmdListView* list = doc.GetCmdList();
    IClipboard* clipboard = doc.GetClipboard();
    if (list == nullptr || clipboard == nullptr || !clipboard->Open())
        return;
    CopySelection(list, clipboard);
    clipboard->Close();
}

void Cut(CVarnoltDoc& doc)
{
    ICmdListView* list = doc.GetCmdList();
    IClipboard* clipboard = doc.GetClipboard();
    if (list == nullptr || clipboard == nullptr || !clipboard->Open())
        return;
    const bool copied = CopySelection(list, clipboard);
    clipboard->Close();
    // Items are removed only when the clipboard holds them: otherwise Undo
    // could not bring them back.
    if (!copied)
        return;
    std::vector<const CTraceItem*> items;
    for (int n = 0; const CTraceItem* item = list->GetSelectedItem(n); ++n)
        items.push_back(item);
    list->DeleteSelectedRows();
    doc.RemoveItems(items);
    doc.CanUndo = 1;
    doc.SetModifiedFlag(true);
}

void Paste(CVarnoltDoc& doc)
{
    IClipboard* clipboard = doc.GetClipboard();
    if (doc.GetCmdList() == nullptr || clipboard == nullptr || !clipboard->Open())
        return;
    if (!clipboard->HasText()) {
        clipboard->Close();
        return;
    }
    std::string text;
    if (clipboard->GetText(text)) {
        ReadClipboardText(text, [&doc](std::unique_ptr<CTraceItem> item) {
            doc.AppendItem(std::move(item));
            doc.CanUndo = 0;
            doc.SetModifiedFlag(true);
        });
    }
    // The clipboard held text: it is consumed whether or not anything could
    // be read from it.
    clipboard->Empty();
    clipboard->Close();
}

void Undo(CVarnoltDoc& doc)
{
    Paste(doc);
    IClipboard* clipboard = doc.GetClipboard();
    if (doc.GetCmdList() == nullptr || clipboard == nullptr || !clipboard->Open())
        return;
    if (clipboard->HasText()) {
        clipboard->Empty();
        doc.CanUndo = 0;
    }
    clipboard->Close();
}

bool CanCopy(const CVarnoltDoc& doc)
{
    const ICmdListView* list = doc.GetCmdList();
    return doc.CanSave != 0 && list != nullptr && list->GetSelectedItem(0) != nullptr;
}

bool CanPaste(const CVarnoltDoc& doc)
{
    IClipboard* clipboard = doc.GetClipboard();
    if (doc.GetCmdList() == nullptr || clipboard == nullptr || !clipboard->Open())
        return false;
    const bool hasText = clipboard->HasText();
    clipboard->Close();
    return hasText;
}

bool CanUndo(const CVarnoltDoc& doc)
{
    return doc.CanSave != 0 && doc.CanUndo != 0;
}

}  // namespace EditCommands
