/*
 * Keeps a set of child views of which one is shown at a time, and paints and operates the tab
 * strip above them. Clicks, strip keys, the Ctrl+PgUp and Ctrl+PgDn shortcuts and SelectTab all
 * lead to ActivateTab, which swaps the views, moves m_active and repaints the strip. The edges of
 * each tab are worked out from its label when a tab is added and again at each paint, and HitTest
 * reads them to turn a click into an index. LayoutViews fits the views below the strip after an
 * addition or a resize.
 */
#include "shell/TabWnd.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QShortcut>

#include "ui/GuiFonts.h"
#include "ui/PaletteColours.h"

namespace {
const QColor kStripBackground(246, 245, 244);

// The strip's own light colours on a light palette; on a dark one the
// palette's, so that no label is drawn light on light.
QColor StripBackground(const QWidget* w)
{
    return PaletteColours::IsDark(w->palette()) ? w->palette().color(QPalette::Window) : kStripBackground;
}

QColor TabFace(const QWidget* w)
{
    return PaletteColours::IsDark(w->palette()) ? w->palette().color(QPalette::Base) : QColor(Qt::white);
}

// The grey of inactive labels and of the lines, readable on the strip.
QColor GreyText(const QWidget* w)
{
    const QColor text = w->palette().color(QPalette::Active, QPalette::WindowText);
    const QColor grey = w->palette().color(QPalette::Disabled, QPalette::WindowText);
    return PaletteColours::Readable(grey, text, StripBackground(w));
}
}  // namespace

CTabWnd::CTabWnd(QWidget* parent) : QWidget(parent), m_font(DialogFont12())
{
    setAttribute(Qt::WA_OpaquePaintEvent);  // the paint covers the strip, the views the rest
    setMinimumHeight(kStripHeight);
    // The strip takes the keyboard focus from Tab, not from clicks.
    setFocusPolicy(Qt::TabFocus);
    // One shortcut for each direction, active while the focus is on the strip or anywhere inside a
    // view.
    for (auto [key, step] : {std::pair{Qt::Key_PageDown, 1}, std::pair{Qt::Key_PageUp, -1}}) {
        auto* sc = new QShortcut(QKeySequence(Qt::CTRL | key), this);
        sc->setContext(Qt::WidgetWithChildrenShortcut);
        // step is copied by an explicit capture because C++17 does not let a lambda capture a
        // structured binding by name. Adding TabCount() keeps the remainder from going negative:
        // with 3 tabs and the first active, PgUp gives (0 - 1 + 3) % 3 = 2. The view gets the
        // focus unless the strip has it, so someone working on the strip stays there.
        connect(sc, &QShortcut::activated, this, [this, step = step] {
            if (TabCount() > 0)
                ActivateTab((m_active + step + TabCount()) % TabCount(), !hasFocus());
        });
    }
}

// The views are child widgets, so QWidget deletes them; Tab holds only a plain pointer.
CTabWnd::~CTabWnd() = default;

QWidget* CTabWnd::AddTab(const QString& label, QWidget* view)
{
    if (view == nullptr)
        return nullptr;
    QRect r = rect();
    r.setLeft(2);
    r.setTop(30);
    r.setRight(r.right() - 2);
    r.setBottom(r.bottom() - 2);
    view->setParent(this);
    // Numbered before the tab is stored: the first view is "tab13576", the second "tab13577".
    view->setObjectName(QStringLiteral("tab%1").arg(kFirstChildId + TabCount()));
    view->setGeometry(r);
    view->show();

    auto tab = std::make_unique<Tab>();
    tab->window = view;
    tab->label = label.left(kMaxLabel);
    tab->visible = 1;
    m_tabs.push_back(std::move(tab));
    // The first view stays shown, which matches m_active starting at 0. Later ones wait disabled
    // and hidden until ActivateTab brings them up.
    if (m_tabs.size() >= 2) {
        view->setEnabled(false);
        view->hide();
    }
    LayoutViews();
    // Gives the new tab its edges now, so that HitTest, TabLeft and TabRight work before the first
    // paint.
    ComputeTabPositions();
    update(0, 0, width(), kStripHeight);
    return view;
}

void CTabWnd::SelectTab(int index)
{
    // The focus is read before the switch, because hiding the old view can move it. No focus
    // widget at all counts like focus inside the tab window.
    const QWidget* focus = QApplication::focusWidget();
    ActivateTab(index, focus == nullptr || focus == this || isAncestorOf(focus));
}

void CTabWnd::ActivateTab(int index, bool giveFocus)
{
    // Choosing the tab that is already active does nothing, not even move the focus into its view.
    if (index == m_active)
        return;
    if (index < 0 || index >= TabCount())
        return;  // not a position of the strip
    Tab* next = m_tabs[static_cast<size_t>(index)].get();
    Tab* cur = (m_active >= 0 && m_active < TabCount()) ? m_tabs[static_cast<size_t>(m_active)].get() : nullptr;
    if (next->window != nullptr && cur != nullptr && cur->window != nullptr) {
        cur->window->setEnabled(false);
        cur->window->hide();
        // The view has to be enabled before setFocus, which Qt ignores on a disabled widget.
        next->window->setEnabled(true);
        next->window->show();
        if (giveFocus)
            next->window->setFocus(Qt::OtherFocusReason);
        m_active = index;
    }
    ++m_invalidations;
    // The width is just larger than any strip; Qt clips the area to the widget.
    update(QRect(0, 0, 32000, kStripHeight));
}

// An index out of range gives nullptr, which paintEvent and keyPressEvent rely on when there are
// no tabs.
QWidget* CTabWnd::TabView(int index) const
{
    return (index >= 0 && index < TabCount()) ? m_tabs[static_cast<size_t>(index)]->window : nullptr;
}

QString CTabWnd::TabLabel(int index) const
{
    return (index >= 0 && index < TabCount()) ? m_tabs[static_cast<size_t>(index)]->label : QString();
}

int CTabWnd::TabLeft(int index) const
{
    return (index >= 0 && index < TabCount()) ? m_tabs[static_cast<size_t>(index)]->left : 0;
}

int CTabWnd::TabRight(int index) const
{
    return (index >= 0 && index < TabCount()) ? m_tabs[static_cast<size_t>(index)]->right : 0;
}

int CTabWnd::HitTest(int x) const
{
    // Neighbours share an edge. With labels 40 and 60 wide the tabs span 0 to 60 and 60 to 140, so
    // x = 60 belongs to the first. A click past the last tab yields the active one, which
    // ActivateTab then ignores.
    for (size_t i = 0; i < m_tabs.size(); ++i) {
        const Tab& t = *m_tabs[i];
        if (t.visible && t.left <= x && x <= t.right)
            return static_cast<int>(i);
    }
    return m_active;
}

void CTabWnd::ComputeTabPositions()
{
    const QFontMetrics fm(m_font);
    int x = 0;
    for (auto& t : m_tabs) {
        if (!t->visible)
            continue;
        t->left = x;
        // The label's width plus 20, the same advance that both draw methods return; keep the
        // three equal, or clicks before and after a paint would meet different edges.
        x += fm.horizontalAdvance(t->label) + 20;
        t->right = x;
    }
}

void CTabWnd::paintEvent(QPaintEvent*)
{
    const qreal dpr = devicePixelRatioF();
    // The strip is composed off screen and copied in one go, which avoids flicker. The pixmap is
    // sized in device pixels but painted in logical ones: at a ratio of 2, a width of 300 makes it
    // 600 by 64. The minimum width of 1 avoids a null pixmap, on which no painter can start.
    QPixmap strip(QSize(qMax(1, width()), kStripBitmapHeight) * dpr);
    strip.setDevicePixelRatio(dpr);
    {
        QPainter p(&strip);
        p.fillRect(QRect(0, 0, width(), kStripBitmapHeight), StripBackground(this));
        int x = 0;
        int k = 0;
        for (auto& t : m_tabs) {
            if (!t->visible)
                continue;
            t->left = x;
            // k counts visible tabs while m_active indexes them all; the two agree because AddTab
            // marks each tab visible.
            x += (k == m_active) ? DrawActiveTab(p, *t, x) : DrawInactiveTab(p, *t, x);
            ++k;
            t->right = x;
        }
    }
    QPainter w(this);
    w.drawPixmap(0, 0, strip);
    // Below the strip the views cover the window; without a view, leave it plain.
    if (TabView(m_active) == nullptr || !TabView(m_active)->isVisible())
        w.fillRect(QRect(0, kStripBitmapHeight, width(), height() - kStripBitmapHeight),
                   palette().color(QPalette::Window));
}

// Paints the raised tab and the lines that run along the whole strip, and returns the tab's width
// so that paintEvent can place the next one.
int CTabWnd::DrawActiveTab(QPainter& p, Tab& tab, int x)
{
    p.save();
    p.setFont(m_font);
    const QFontMetrics fm(m_font);
    const int w = fm.horizontalAdvance(tab.label);
    const int h = fm.height();
    const int left = x;
    const int right = left + w + 20;
    const int edge = width();
    QPen grey(GreyText(this), 1);
    p.setPen(grey);
    p.drawLine(0, 24, left, 24);
    p.drawLine(right, 24, edge, 24);
    p.setBrush(TabFace(this));
    p.setRenderHint(QPainter::Antialiasing, false);
    // Box from (left, 2) to (right, 28), the right and bottom edges excluded.
    p.drawRoundedRect(QRect(left, 2, right - left - 1, 28 - 2 - 1), 3, 3);
    p.setPen(palette().color(QPalette::Active, QPalette::WindowText));
    // Both corners of this QRect are inclusive, hence the - 1 terms. With a font height of 16 the
    // label's box runs from y = 6 to y = 23.
    const QRect box(QPoint(left, (24 - h) / 2 + 2), QPoint(right - 1, (28 - h) / 2 + h + 2 - 1));
    p.drawText(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, tab.label);
    if (hasFocus()) {
        // The keyboard is on the strip: a dotted frame round the label.
        QPen dots(palette().color(QPalette::Active, QPalette::WindowText), 1, Qt::DotLine);
        p.setPen(dots);
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRect(left + 4, 4, right - left - 9, 28 - 4 - 3));
    }
    // These lines must come after the box: the two in the face colour erase its sides at y = 25
    // and 26, so that the tab opens into the band above the grey line.
    p.setPen(grey);
    p.drawLine(0, 27, edge, 27);
    p.setPen(QPen(TabFace(this), 1));
    p.drawLine(0, 26, edge, 26);
    p.drawLine(0, 25, edge, 25);
    p.restore();
    return w + 20;
}

int CTabWnd::DrawInactiveTab(QPainter& p, Tab& tab, int x)
{
    p.save();
    p.setFont(m_font);
    const QFontMetrics fm(m_font);
    const int w = fm.horizontalAdvance(tab.label);
    const int h = fm.height();
    p.setPen(GreyText(this));
    // The same box as in DrawActiveTab, so a label does not shift when its tab becomes active.
    const QRect box(QPoint(x, (24 - h) / 2 + 2), QPoint(x + w + 20 - 1, (28 - h) / 2 + h + 2 - 1));
    p.drawText(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, tab.label);
    p.restore();
    return w + 20;
}

void CTabWnd::mouseReleaseEvent(QMouseEvent* event)
{
    // The user's own choice, so the view of a newly chosen tab takes the focus.
    if (event->button() == Qt::LeftButton)
        ActivateTab(HitTest(event->position().toPoint().x()), true);
    QWidget::mouseReleaseEvent(event);
}

void CTabWnd::keyPressEvent(QKeyEvent* event)
{
    const int n = TabCount();
    // Without tabs the remainders below would divide by zero.
    if (n == 0) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    // Passing false leaves the keyboard on the strip, so several tabs can be stepped through in a
    // row. Both directions wrap: with 3 tabs, Left from the first gives (0 + 3 - 1) % 3 = 2.
    case Qt::Key_Left: ActivateTab((m_active + n - 1) % n, false); break;
    case Qt::Key_Right: ActivateTab((m_active + 1) % n, false); break;
    case Qt::Key_Home: ActivateTab(0, false); break;
    case Qt::Key_End: ActivateTab(n - 1, false); break;
    case Qt::Key_Down:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (QWidget* v = TabView(m_active))
            v->setFocus(Qt::TabFocusReason);
        break;
    // Returns before accept, so that a key not used here can go on to the parent.
    default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

void CTabWnd::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // The dotted frame depends on hasFocus(), so the strip is repainted when focus comes and,
    // below, when it goes.
    update(QRect(0, 0, width(), kStripHeight));
}

void CTabWnd::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update(QRect(0, 0, width(), kStripHeight));
}

void CTabWnd::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    LayoutViews();
}

void CTabWnd::LayoutViews()
{
    // A window shorter than the strip gives the views height 0 rather than a negative one.
    const QRect r(0, kStripHeight, width(), qMax(0, height() - kStripHeight));
    // Hidden views are resized too, so a tab chosen later already fits when it is shown.
    for (auto& t : m_tabs) {
        if (t->window != nullptr) {
            t->window->setGeometry(r);
            t->window->update();
        }
    }
}
