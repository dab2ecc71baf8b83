// The Edit commands of the document: Copy, Cut, Paste and Undo over the
// clipboard, which holds trace items as one XML text.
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

void CVarnoltDoc::OnEditCopy()
{
    ICmdListView* list = GetCmdList();
    if (list == nullptr || m_clipboard == nullptr || !m_clipboard->Open())
        return;
    CopySelection(list, m_clipboard);
    m_clipboard->Close();
}

void CVarnoltDoc::OnEditCut()
{
    ICmdListView* list = GetCmdList();
    if (list == nullptr || m_clipboard == nullptr || !m_clipboard->Open())
        return;
    const bool copied = CopySelection(list, m_clipboard);
    m_clipboard->Close();
    // Items are removed only when the clipboard holds them: otherwise Undo
    // could not bring them back.
    if (!copied)
        return;
    std::vector<const CTraceItem*> items;
    for (int n = 0; const CTraceItem* item = list->GetSelectedItem(n); ++n)
        items.push_back(item);
    list->DeleteSelectedRows();
    RemoveItems(items);
    CanUndo = 1;
    SetModifiedFlag(true);
}

void CVarnoltDoc::OnEditPaste()
{
    if (GetCmdList() == nullptr || m_clipboard == nullptr || !m_clipboard->Open())
        return;
    if (!m_clipboard->HasText()) {
        m_clipboard->Close();
        return;
    }
    std::string text;
    if (m_clipboard->GetText(text)) {
        ReadClipboardText(text, [this](std::unique_ptr<CTraceItem> item) {
            AppendItem(std::move(item));
            CanUndo = 0;
            SetModifiedFlag(true);
        });
    }
    // The clipboard held text: it is consumed whether or not anything could
    // be read from it.
    m_clipboard->Empty();
    m_clipboard->Close();
}

void CVarnoltDoc::OnEditUndo()
{
    OnEditPaste();
    if (GetCmdList() == nullptr || m_clipboard == nullptr || !m_clipboard->Open())
        return;
    if (m_clipboard->HasText()) {
        m_clipboard->Empty();
        CanUndo = 0;
    }
    m_clipboard->Close();
}

bool CVarnoltDoc::OnUpdateEditCopy() const
{
    const ICmdListView* list = GetCmdList();
    return CanSave != 0 && list != nullptr && list->GetSelectedItem(0) != nullptr;
}

bool CVarnoltDoc::OnUpdateEditPaste() const
{
    if (GetCmdList() == nullptr || m_clipboard == nullptr || !m_clipboard->Open())
        return false;
    const bool hasText = m_clipboard->HasText();
    m_clipboard->Close();
    return hasText;
}

bool CVarnoltDoc::OnUpdateEditUndo() const
{
    return CanSave != 0 && CanUndo != 0;
}
