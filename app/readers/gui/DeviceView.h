// CDeviceView: the reader tree. One group per reader of the active list (the
// reader, then "Mfg: ", "Product: ", "Service: ", "Reg. path: "); every item
// carries the reader's position, so selecting any item selects its reader.
#pragma once

#include <QTreeWidget>

#include "engine/Views.h"

class CDeviceView : public QTreeWidget, public IReaderTreeView {
    Q_OBJECT
public:
    explicit CDeviceView(QWidget* parent = nullptr);

    int GetSelectedReader() const override;
    void FillTree(IReader* readers) override;

    // Text of a reader's own item.
    static QString ReaderText(const struct ReaderInfo& r);
};
