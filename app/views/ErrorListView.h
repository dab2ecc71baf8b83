// CErrorListView: the message log, one row per line with its time
// ("%02d:%02d:%02d.%03d") and text, each row with the information icon.
#pragma once

#include <QTreeWidget>

#include <array>

#include "engine/Views.h"

class CErrorListView : public QTreeWidget, public IMessageLogView {
    Q_OBJECT
public:
    explicit CErrorListView(QWidget* parent = nullptr);

    void AddLine(const CMessageLine* line) override;
    void ClearLines() override;

    static QString FormatTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t ms);
    int RowCount() const { return topLevelItemCount(); }
    QString CellText(int row, int column) const;

private:
    void FitColumns();
    std::array<int, 2> m_widest{};  // widest content of each column since the last clear
};
