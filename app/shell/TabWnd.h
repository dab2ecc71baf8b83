// CTabWnd: a strip of tabs painted by hand across the top (28 pixels) and one
// child view below it; clicking a tab shows its view and hides the others.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "engine/Views.h"

class CTabWnd : public QWidget, public ITabWindow {
    Q_OBJECT
public:
    static constexpr int kStripHeight = 28;
    static constexpr int kStripBitmapHeight = 32;
    static constexpr int kFirstChildId = 13576;
    static constexpr int kMaxLabel = 30;

    explicit CTabWnd(QWidget* parent = nullptr);
    ~CTabWnd() override;

    // Adds view as a new last tab and returns it; nullptr (and no tab) when
    // view is nullptr. The tab window becomes the view's parent.
    QWidget* AddTab(const QString& label, QWidget* view);
    // Shows the tab's view. Asked for by the document (a row chosen in the
    // list, File New), the view takes the keyboard focus only when the focus
    // was in the tab window already: the focus stays where the user is.
    void SelectTab(int index) override;
    // The same for the user's own choice of a tab (a click, the keyboard):
    // the view takes the keyboard focus when giveFocus is set.
    void ActivateTab(int index, bool giveFocus);
    int GetActiveTab() const override { return m_active; }

    int TabCount() const { return static_cast<int>(m_tabs.size()); }
    QWidget* TabView(int index) const;
    QString TabLabel(int index) const;
    int TabLeft(int index) const;
    int TabRight(int index) const;
    // The tab under x (both ends of a tab included, the first one wins), or
    // the active tab when x hits none.
    int HitTest(int x) const;
    // How often the strip was invalidated by SelectTab.
    int StripInvalidations() const { return m_invalidations; }
    const QFont& TabFont() const { return m_font; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // With the keyboard focus on the strip (Tab or Ctrl+Tab reaches it):
    // Left/Right, Home/End choose a tab, Down or Enter goes into its view.
    // Ctrl+PgUp/Ctrl+PgDn choose the previous/next tab from anywhere in the
    // tab window.
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Tab {
        QWidget* window = nullptr;
        QString label;
        int left = 0;
        int right = 0;
        int visible = 0;
    };
    int DrawActiveTab(QPainter& p, Tab& tab, int x);
    int DrawInactiveTab(QPainter& p, Tab& tab, int x);
    void LayoutViews();
    // Positions the tabs without painting (what the paint does first).
    void ComputeTabPositions();

    std::vector<std::unique_ptr<Tab>> m_tabs;
    QFont m_font;
    int m_active = 0;
    int m_invalidations = 0;
};
