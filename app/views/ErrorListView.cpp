/*
 * Shows log lines as flat rows with a time cell and a text cell, and keeps both columns as wide as
 * the widest cell added since the last clear. AddLine builds a row, raises the running maximum in
 * m_widest for both columns and lets FitColumns apply it.
 */
#include "views/ErrorListView.h"

#include <QHeaderView>

#include "store/TraceItem.h"
#include "ui/Icons.h"

CErrorListView::CErrorListView(QWidget* parent) : QTreeWidget(parent)
{
    setColumnCount(2);
    setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Message")});
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setIconSize(QSize(16, 16));
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    // Each column starts fitted to its title.
    for (int c = 0; c < 2; ++c)
        header()->resizeSection(c, header()->sectionSizeHint(c));
}

QString CErrorListView::FormatTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t ms)
{
    // Zero padding gives the texts one shape: 9, 5, 7 and 42 become 09:05:07.042.
    return QString::asprintf("%02d:%02d:%02d.%03d", hour, minute, second, ms);
}

QString CErrorListView::CellText(int row, int column) const
{
    // topLevelItem gives nullptr for a row outside the list, which ends as an empty string.
    const QTreeWidgetItem* it = topLevelItem(row);
    return it != nullptr ? it->text(column) : QString();
}

void CErrorListView::AddLine(const CMessageLine* line)
{
    if (line == nullptr)
        return;
    auto* item = new QTreeWidgetItem;
    item->setIcon(0, Icons::Information());
    item->setText(0, FormatTime(line->Time.wHour, line->Time.wMinute, line->Time.wSecond, line->Time.wMilliseconds));
    item->setText(1, QString::fromUtf8(line->Text.data(), static_cast<qsizetype>(line->Text.size())));
    addTopLevelItem(item);
    // Fit both columns to their contents; rows are only appended, so the
    // widest content so far is kept instead of measuring every row again.
    const QFontMetrics fm(font());
    const int pad = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 8;
    // The first column also holds the icon, so the icon's width and a small gap are added to the
    // text's.
    m_widest[0] = qMax(m_widest[0], fm.horizontalAdvance(item->text(0)) + iconSize().width() + pad + 4);
    m_widest[1] = qMax(m_widest[1], fm.horizontalAdvance(item->text(1)) + pad);
    FitColumns();
}

void CErrorListView::FitColumns()
{
    for (int c = 0; c < 2; ++c)
        header()->resizeSection(c, m_widest[static_cast<size_t>(c)]);
}

void CErrorListView::ClearLines()
{
    clear();
    // Without this reset the next line would still be fitted to texts that are gone; with it the
    // columns can become narrower again.
    m_widest = {};  // the widths stay until the next line
}
