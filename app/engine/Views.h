// The document's view interfaces. The document reaches its views only
// through GetView(kind) and these small interfaces; a headless document has
// none, tests register recording views, the window registers its widgets.
#pragma once

#include "store/StoreItems.h"

#include <cstdint>

struct CTraceItem;
struct CMessageLine;
class IReader;

enum ViewKind : int {
    kViewReaderTree = 0,
    kViewCommandList = 1,
    kViewMessageLog = 2,
    kViewTabWindow = 3,
    kViewCommand = 4,  // detail view "Command"
    kViewSend = 5,     // detail view "Send"
    kViewReceive = 6,  // detail view "Receive"
};

class IView {
public:
    virtual ~IView() = default;
    // Whether this view answers GetView(kind).
    virtual bool MatchesKind(int kind) const = 0;
};

// Kind 0: the reader tree.
class IReaderTreeView : public virtual IView {
public:
    bool MatchesKind(int kind) const override { return kind == kViewReaderTree; }
    // Position in the active reader list of the selected reader, or -1.
    virtual int GetSelectedReader() const = 0;
    virtual void FillTree(IReader* readers) = 0;
};

// Kind 1: the command list.
class ICmdListView : public virtual IView {
public:
    bool MatchesKind(int kind) const override { return kind == kViewCommandList; }
    // Inserts the item's row in order of ItemId; numbers an unnumbered item.
    // Called on the user-interface thread (the document's dispatcher takes
    // care of calls that start on the monitor thread).
    virtual void AddItem(CTraceItem* item) = 0;
    // The rows of n new items at once, in trace order (a recording hands
    // them over in batches); by default one AddItem each.
    virtual void AddItems(CTraceItem* const* items, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            AddItem(items[i]);
    }
    // The rows of the items first..first+n-1 of an opened trace (a file
    // opened in place), in store order. A list that can link to them by
    // index (CItemRef) does so, so that no item is made for a row until it
    // is looked at; by default each is made and added with AddItem.
    virtual void AddStoreItems(const CStoreItems& items, uint32_t first, uint32_t n)
    {
        for (uint32_t k = first; k < first + n; ++k)
            AddItem(items.Item(k));
    }
    virtual void ClearItems() = 0;
    // The item of the n-th selected row (ascending row order), or nullptr.
    virtual CTraceItem* GetSelectedItem(int n) const = 0;
    virtual void DeleteSelectedRows() = 0;
    // The timing of items already shown has changed (a trace file's timing
    // section comes after its items).
    virtual void TimingChanged() {}
};

// Kind 2: the message log.
class IMessageLogView : public virtual IView {
public:
    bool MatchesKind(int kind) const override { return kind == kViewMessageLog; }
    virtual void AddLine(const CMessageLine* line) = 0;
    virtual void ClearLines() = 0;
};

// Kind 3: the tab window.
class ITabWindow : public virtual IView {
public:
    bool MatchesKind(int kind) const override { return kind == kViewTabWindow; }
    virtual int GetActiveTab() const = 0;
    virtual void SelectTab(int index) = 0;
};

// Kinds 4-6: the detail views, told apart by their view id.
class IDetailView : public virtual IView {
public:
    bool MatchesKind(int kind) const override
    {
        return kind >= kViewCommand && kind <= kViewReceive && kind == GetViewId();
    }
    virtual int GetViewId() const = 0;
    virtual void ShowCommand(const CTraceItem* item) = 0;
    virtual void ShowBytes(const uint8_t* data, uint32_t length) = 0;
    virtual void ClearText() = 0;
};
