// The command list's columns of one's own: which are shown, in what order
// and how wide (the header's context menu, View > Columns, dragging a
// header), the two layouts to start from, and the Time column's display.
#include "views/CmdListView.h"

#include <QAction>
#include <QActionGroup>
#include <QHeaderView>
#include <QMenu>
#include <QTimer>
#include <QStyle>

#include <algorithm>

#include "decode/Summary.h"
#include "text/Timing.h"

namespace {
// Keeps the choice of columns in m_layout, an ordered list of key, visibility and width, and keeps
// the header in step with it. Changes from menus, saved text or ready layouts edit m_layout and
// reach the header through ApplyLayout; dragging goes the other way, through the header's signals.
// The flags m_applyingLayout and m_sizingColumns tell the code's own header changes from the
// user's. Columns are named by key because their model position can change, and a width of -1
// means fitted to the contents.
const QString kInfoKey = QString::fromLatin1(kInfoColumnTitle);
const QString kDurationKey = QString::fromLatin1(kDurationColumnTitle);
}  // namespace

QStringList CCmdListView::ColumnKeys()
{
    QStringList keys;
    // The title doubles as the key in saved layouts. If a title changes, SetColumnLayout drops the
    // old key as unknown and adds the new one hidden.
    for (int c = 0; c < kColumnCount; ++c)
        keys << QString::fromUtf8(kColumns[c].Title);
    keys << kDurationKey << kInfoKey;
    return keys;
}

CCmdListView::ColumnLayout CCmdListView::ClassicLayout()
{
    ColumnLayout l;
    for (const QString& k : ColumnKeys())
        l.push_back(ColumnState{k, k != kInfoKey, -1});
    return l;
}

CCmdListView::ColumnLayout CCmdListView::AnalysisLayout()
{
    // These names must match the titles in kColumns exactly, or SetColumnLayout drops them.
    const QStringList shown = {QStringLiteral("Item"),        QStringLiteral("Time"),
                               QStringLiteral("Reader"),      kInfoKey,
                               QStringLiteral("Cmd. ret"),    kDurationKey,
                               QStringLiteral("Status info"), QStringLiteral("Command"),
                               QStringLiteral("Data In"),     QStringLiteral("Data Out")};
    ColumnLayout l;
    for (const QString& k : shown)
        l.push_back(ColumnState{k, true, -1});
    // The remaining columns follow hidden, so the layout still names every key.
    for (const QString& k : ColumnKeys())
        if (!shown.contains(k))
            l.push_back(ColumnState{k, false, -1});
    return l;
}

int CCmdListView::ModelColumn(const QString& key) const
{
    // The positions of these two are asked of the model, as either column may be absent from it.
    if (key == kInfoKey)
        return m_model->InfoColumn();
    if (key == kDurationKey)
        return m_model->DurationColumn();
    for (int c = 0; c < kColumnCount; ++c)
        if (key == QLatin1String(kColumns[c].Title))
            return c;
    // ApplyLayout and MoveColumn skip keys that have no model column.
    return -1;
}

QString CCmdListView::ColumnKey(int column) const
{
    // The range is tested first, so that -1 is not mistaken for an absent Info column. A click
    // past the last header section arrives here as -1 and gives an empty key.
    if (column < 0 || column >= m_model->columnCount())
        return QString();
    if (column == m_model->InfoColumn())
        return kInfoKey;
    if (column == m_model->DurationColumn())
        return kDurationKey;
    return column < kColumnCount ? QString::fromUtf8(kColumns[column].Title) : QString();
}

void CCmdListView::SetUpColumns()
{
    // Only the list is set here; the header is not touched and no signal goes out.
    m_layout = ClassicLayout();
    QHeaderView* h = horizontalHeader();
    h->setSectionsMovable(true);
    h->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(h, &QHeaderView::customContextMenuRequested, this, [this, h](const QPoint& at) {
        QMenu menu(this);
        FillColumnsMenu(&menu, ColumnKey(h->logicalIndexAt(at)));
        menu.exec(h->viewport()->mapToGlobal(at));
    });
    // ApplyLayout moves sections too. Without the flag, each move would replace m_layout while
    // ApplyLayout is still looping over it.
    connect(h, &QHeaderView::sectionMoved, this, [this] {
        if (!m_applyingLayout)
            TakeLayoutFromHeader();
    });
    connect(h, &QHeaderView::sectionResized, this, [this](int column, int, int) {
        // Fitted widths must not be stored as given ones, or the column would no longer be fitted
        // afterwards.
        if (m_applyingLayout || m_sizingColumns)
            return;
        const QString key = ColumnKey(column);
        for (ColumnState& c : m_layout)
            if (c.Key == key)
                c.Width = horizontalHeader()->sectionSize(column);
        emit columnsChanged();
    });
}

void CCmdListView::SetColumnLayout(const ColumnLayout& layout)
{
    // Unknown keys are dropped, the first of two equal keys wins, widths of 0 or less become -1
    // and those above 4000 become 4000.
    ColumnLayout whole;
    const QStringList keys = ColumnKeys();
    for (const ColumnState& c : layout)
        if (keys.contains(c.Key) &&
            std::none_of(whole.begin(), whole.end(), [&](const ColumnState& w) { return w.Key == c.Key; }))
            whole.push_back(ColumnState{c.Key, c.Visible, c.Width > 0 ? std::min(c.Width, 4000) : -1});
    // Columns the layout does not name are added hidden, so m_layout holds every key exactly once,
    // which the lookups by key rely on.
    for (const QString& k : keys)
        if (std::none_of(whole.begin(), whole.end(), [&](const ColumnState& w) { return w.Key == k; }))
            whole.push_back(ColumnState{k, false, -1});
    // At least one column stays shown.
    if (std::none_of(whole.begin(), whole.end(), [](const ColumnState& c) { return c.Visible; }))
        whole.front().Visible = true;
    m_layout = std::move(whole);
    // Widths the layout does not give are fitted again.
    for (int c = 0; c < kColumnCount; ++c)
        m_userWidth[static_cast<size_t>(c)] = false;
    // The slot after the fixed columns belongs to the duration column.
    m_userWidth[kColumnCount] = false;
    // Widths given by hand before go back to the fitted ones (the title
    // or the widest text shown so far).
    for (int c = 0; c < kColumnCount; ++c)
        RefitColumn(c);
    // Without the duration column in the model, this index does not stand for it.
    if (m_model->ShowsDuration())
        RefitColumn(kColumnCount);
    // Comes after the fitting, so that widths given in the layout override the fitted ones.
    ApplyLayout();
    emit columnsChanged();
}

void CCmdListView::ApplyLayout()
{
    // A nested call must not run: on leaving it would clear the flag while the outer call is still
    // moving sections.
    if (m_applyingLayout)
        return;
    m_applyingLayout = true;
    const bool info = ColumnShown(kInfoKey);
    // Done before the loop, because it decides whether the Info column has a model position and a
    // header section.
    m_model->SetShowInfo(info);
    QHeaderView* h = horizontalHeader();
    int visual = 0;
    for (const ColumnState& c : m_layout) {
        const int mc = ModelColumn(c.Key);
        if (mc < 0)
            continue;
        // The places before visual are already settled. To turn A B C into C A B, C moves from 2
        // to 0, after which A and B are in place.
        const int from = h->visualIndex(mc);
        if (from != visual)
            h->moveSection(from, visual);
        // Hidden columns are counted too, since a hidden section keeps its visual position.
        ++visual;
        h->setSectionHidden(mc, !c.Visible);
        if (c.Width > 0) {
            h->resizeSection(mc, c.Width);
            // The Info column has no flag here; InfoWidthGiven reads its width from the layout
            // instead.
            if (mc < kAllColumns && mc != m_model->InfoColumn())
                m_userWidth[static_cast<size_t>(mc)] = true;
        } else if (mc == m_model->InfoColumn()) {
            FitInfoColumn();
        }
    }
    m_applyingLayout = false;
}

void CCmdListView::RefitColumn(int column)
{
    // The index kColumnCount lies past the end of kColumns, so the duration title is taken from
    // its own constant.
    const QString title = QString::fromUtf8(column == kColumnCount ? kDurationColumnTitle : kColumns[column].Title);
    const int titleWidth = horizontalHeader()->fontMetrics().horizontalAdvance(title) +
                           2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this) + 8;
    m_sizingColumns = true;
    // m_widest holds the widest text met so far, so no rows are measured here.
    horizontalHeader()->resizeSection(column, std::max(titleWidth, m_widest[static_cast<size_t>(column)]));
    m_sizingColumns = false;
}

bool CCmdListView::InfoWidthGiven() const
{
    for (const ColumnState& c : m_layout)
        if (c.Key == kInfoKey)
            return c.Width > 0;
    return false;
}

void CCmdListView::FitInfoColumn()
{
    // The width its texts need: the widest summary of the rows shown so far
    // (never narrower than its title), up to a limit that keeps the other
    // columns in sight; the user may widen it further.
    const int column = m_model->InfoColumn();
    if (column < 0 || InfoWidthGiven())
        return;
    const int title = horizontalHeader()->fontMetrics().horizontalAdvance(QString::fromLatin1(kInfoColumnTitle)) +
                      2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this) + 8;
    const int limit = fontMetrics().averageCharWidth() * kInfoMaxChars + 8;
    // The title is applied last and wins even over the limit. With a title of 60 and a limit of
    // 500, a widest text of 900 gives 500 and one of 20 gives 60.
    const int width = std::max(title, std::min(m_infoWidest, limit));
    if (horizontalHeader()->sectionSize(column) == width)
        return;
    // ApplyLayout calls this with the flag already set, so the old value is restored rather than
    // cleared; its remaining moves would otherwise be taken for the user's.
    const bool was = m_applyingLayout;
    m_applyingLayout = true;
    horizontalHeader()->resizeSection(column, width);
    m_applyingLayout = was;
}

void CCmdListView::ScheduleInfoFit()
{
    if (m_infoFitScheduled || !m_model->ShowsInfo())
        return;
    // Any number of requests before the event loop runs again lead to one fit.
    m_infoFitScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the fit, so that a request made during it gets a turn of its own.
        m_infoFitScheduled = false;
        FitInfoToView();
    });
}

void CCmdListView::FitInfoToView()
{
    // The summaries come from the decoder: only the rows in view are
    // measured (as they come into view), not the whole trace.
    const int column = m_model->InfoColumn();
    if (column < 0 || InfoWidthGiven() || m_model->rowCount() == 0)
        return;
    // rowAt gives -1 where there is no row, which becomes row 0 here.
    const int first = std::max(0, rowAt(0));
    int last = rowAt(viewport()->height() - 1);
    // The rows end above the bottom of the viewport, so the last one is taken.
    if (last < 0)
        last = m_model->rowCount() - 1;
    // At most 201 rows are decoded in one go.
    last = std::min(last, first + 200);
    int widest = m_infoWidest;
    for (int row = first; row <= last; ++row)
        widest = std::max(widest, TextWidth(m_model->data(m_model->index(row, column), Qt::DisplayRole).toString()));
    // The measured width only grows, so the column does not shrink while scrolling past shorter
    // texts.
    if (widest <= m_infoWidest)
        return;
    m_infoWidest = widest;
    FitInfoColumn();
}

void CCmdListView::TakeLayoutFromHeader()
{
    // The columns of the model in the order shown; a column not in the model
    // now keeps its place after the one it followed.
    QHeaderView* h = horizontalHeader();
    // Only the order comes from the header; visibility and width are copied from the old entries.
    ColumnLayout present;
    for (int v = 0; v < h->count(); ++v) {
        const QString key = ColumnKey(h->logicalIndex(v));
        for (const ColumnState& c : m_layout)
            if (c.Key == key)
                present.push_back(c);
    }
    ColumnLayout merged = present;
    for (size_t i = 0; i < m_layout.size(); ++i) {
        const ColumnState& c = m_layout[i];
        if (std::any_of(merged.begin(), merged.end(), [&](const ColumnState& m) { return m.Key == c.Key; }))
            continue;
        // With A B C before, B not in the model and the header now showing C A, B goes after A and
        // the result is C A B. The position is looked up anew for each column, because inserting
        // invalidates iterators.
        auto at = merged.begin();
        if (i > 0) {
            const QString before = m_layout[i - 1].Key;
            at = std::find_if(merged.begin(), merged.end(), [&](const ColumnState& m) { return m.Key == before; });
            at = at == merged.end() ? merged.end() : at + 1;
        }
        merged.insert(at, c);
    }
    // The header already shows this order, so ApplyLayout is not needed.
    m_layout = std::move(merged);
    emit columnsChanged();
}

QString CCmdListView::ColumnLayoutText() const
{
    QStringList parts;
    // One entry reads like "Reader=1,120": key, shown or not, width, with -1 for a fitted one.
    for (const ColumnState& c : m_layout)
        parts << QStringLiteral("%1=%2,%3").arg(c.Key).arg(c.Visible ? 1 : 0).arg(c.Width);
    return parts.join(QLatin1Char(';'));
}

bool CCmdListView::SetColumnLayoutText(const QString& text)
{
    // Everything is parsed before anything is applied, so a malformed part leaves the current
    // layout as it was.
    ColumnLayout l;
    for (const QString& part : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // The last equals sign separates, so a key may contain one itself; an empty key is
        // refused.
        const qsizetype eq = part.lastIndexOf(QLatin1Char('='));
        if (eq <= 0)
            return false;
        const QStringList v = part.mid(eq + 1).split(QLatin1Char(','));
        bool okVisible = false, okWidth = false;
        // value() gives an empty string for a missing field, which then fails to convert.
        const int visible = v.value(0).toInt(&okVisible);
        const int width = v.value(1).toInt(&okWidth);
        if (v.size() != 2 || !okVisible || !okWidth || (visible != 0 && visible != 1))
            return false;
        l.push_back(ColumnState{part.left(eq), visible == 1, width});
    }
    if (l.empty())
        return false;
    // Unknown keys and odd widths are no parse errors; SetColumnLayout sorts them out.
    SetColumnLayout(l);
    return true;
}

bool CCmdListView::ColumnShown(const QString& key) const
{
    for (const ColumnState& c : m_layout)
        if (c.Key == key)
            return c.Visible;
    return false;
}

void CCmdListView::SetColumnShown(const QString& key, bool shown)
{
    int visibleCount = 0;
    for (const ColumnState& c : m_layout)
        visibleCount += c.Visible ? 1 : 0;
    for (ColumnState& c : m_layout) {
        // A column already in the wanted state is left alone, without a signal.
        if (c.Key != key || c.Visible == shown)
            continue;
        if (!shown && visibleCount <= 1)
            return;  // the last column shown stays
        c.Visible = shown;
        ApplyLayout();
        emit columnsChanged();
        return;
    }
}

void CCmdListView::MoveColumn(const QString& key, int step)
{
    auto it = std::find_if(m_layout.begin(), m_layout.end(), [&](const ColumnState& c) { return c.Key == key; });
    if (it == m_layout.end() || step == 0)
        return;
    // The next shown column on that side.
    const ptrdiff_t i = it - m_layout.begin();
    // Hidden columns are passed over, as changing places with one would show no effect. With no
    // shown column on that side nothing happens.
    for (ptrdiff_t j = i + step; j >= 0 && j < static_cast<ptrdiff_t>(m_layout.size()); j += step) {
        if (!m_layout[static_cast<size_t>(j)].Visible || ModelColumn(m_layout[static_cast<size_t>(j)].Key) < 0)
            continue;
        // Copied first, because erase invalidates the iterator.
        const ColumnState moved = *it;
        m_layout.erase(it);
        // Index j is right in both directions. In A B C, moving A right leaves B C and inserts at
        // 1 for B A C; moving C left leaves A B and inserts at 1 for A C B.
        m_layout.insert(m_layout.begin() + j, moved);
        ApplyLayout();
        emit columnsChanged();
        return;
    }
}

void CCmdListView::FillColumnsMenu(QMenu* menu, const QString& at)
{
    for (const ColumnState& c : m_layout) {
        QAction* a = menu->addAction(c.Key);
        a->setCheckable(true);
        // Set before the connection is made, so filling the menu does not trigger SetColumnShown.
        a->setChecked(c.Visible);
        // The slot keeps its own copy of the key, since m_layout may be replaced before it runs.
        const QString key = c.Key;
        connect(a, &QAction::toggled, this, [this, key](bool on) { SetColumnShown(key, on); });
    }
    menu->addSeparator();
    // An empty key means no column was pointed at, so there is nothing to move or hide.
    if (!at.isEmpty()) {
        QAction* left = menu->addAction(QStringLiteral("Move \"%1\" &Left").arg(at));
        connect(left, &QAction::triggered, this, [this, at] { MoveColumn(at, -1); });
        QAction* right = menu->addAction(QStringLiteral("Move \"%1\" &Right").arg(at));
        connect(right, &QAction::triggered, this, [this, at] { MoveColumn(at, +1); });
        QAction* hide = menu->addAction(QStringLiteral("&Hide \"%1\"").arg(at));
        connect(hide, &QAction::triggered, this, [this, at] { SetColumnShown(at, false); });
        menu->addSeparator();
    }
    QAction* classic = menu->addAction(QStringLiteral("&Classic Layout"));
    connect(classic, &QAction::triggered, this, [this] { SetColumnLayout(ClassicLayout()); });
    QAction* analysis = menu->addAction(QStringLiteral("&Analysis Layout"));
    connect(analysis, &QAction::triggered, this, [this] { SetColumnLayout(AnalysisLayout()); });
}

void CCmdListView::SetTimeDisplay(TimeDisplay display)
{
    // The model changes first, so the texts measured below are in the new form.
    m_model->SetTimeDisplay(display);
    // The column fits the longest of the new texts (first and last rows
    // stand for the others: the forms have a fixed width).
    if (m_userWidth[1] || m_model->rowCount() == 0) {
        // A width set by the user stays, and an empty list has no texts to measure; only the
        // display is refreshed.
        viewport()->update();
        return;
    }
    // The time of day goes back to the width its texts were fitted to; the
    // other forms take the width of their own texts (narrower ones too).
    if (display == TimeDisplay::TimeOfDay) {
        RefitColumn(1);
        viewport()->update();
        return;
    }
    int widest = 0;
    for (int row : {0, m_model->rowCount() - 1})
        widest = std::max(widest, TextWidth(m_model->data(m_model->index(row, 1), Qt::DisplayRole).toString()));
    const int title = horizontalHeader()->fontMetrics().horizontalAdvance(QString::fromUtf8(kColumns[1].Title)) +
                      2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this) + 8;
    m_sizingColumns = true;
    // RefitColumn is not used here, because the width it remembers belongs to the time-of-day
    // texts and would keep the column from getting narrower.
    horizontalHeader()->resizeSection(1, std::max(widest, title));
    m_sizingColumns = false;
    viewport()->update();
}
