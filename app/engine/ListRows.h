// The rows of a trace list as the commands that work on rows see them: every
// row in list order, the rows a filter lets through (the rows shown) and the
// selected rows. The window's command list answers it; so can a headless
// list.
#pragma once

#include "store/StoreItems.h"

#include <vector>

struct CTraceItem;

class IListRows {
public:
    virtual ~IListRows() = default;
    // Every row in list order, hidden rows included (a row converts to its
    // item, made when needed).
    virtual const CRowRefs& AllRows() const = 0;
    // Whether a filter hides rows.
    virtual bool IsFiltered() const = 0;
    // The rows shown and the item of one of them (nullptr outside).
    virtual int RowCount() const = 0;
    virtual CTraceItem* RowItem(int row) const = 0;
    // The link of a shown row to its item, without making the item (an
    // empty link outside).
    virtual CItemRef RowRef(int row) const = 0;
    // The item of the n-th selected row (ascending row order), or nullptr.
    virtual CTraceItem* GetSelectedItem(int n) const = 0;
    // The link of the n-th selected row (an empty link past the last).
    virtual CItemRef SelectedRef(int n) const = 0;
};
