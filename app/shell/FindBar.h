// The find bar over the command list (Edit > Find, Find Next, Find Previous):
// a text looked for in every cell of the shown rows (letter case ignored) and,
// when it is a hex pattern such as "A4 04 00", in the input and output data.
// The row found is selected and shown; "not found" is said in the bar.
#pragma once

#include <QWidget>

class CCmdListView;
class QLabel;
class QLineEdit;
class QToolButton;

class CFindBar : public QWidget {
    Q_OBJECT
public:
    explicit CFindBar(CCmdListView* list, QWidget* parent = nullptr);

    // Shows the bar with its text selected and the keyboard focus in it.
    void Open();
    // Hides the bar; the keyboard focus goes back to the list.
    void Close();
    // Looks for the next (previous) matching row from the current row on,
    // wrapping round. Opens the bar when it holds no text yet.
    void FindNext();
    void FindPrevious();

    QLineEdit* Edit() const { return m_edit; }
    QString Text() const;
    // What the bar says about the last search: "", "not found", "wrapped",
    // how far a search of a long list is ("searching 40%"), "stopped".
    QString Result() const;
    // A search of a long list is under way (Esc or Stop ends it).
    bool Searching() const;
    void Stop();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Find(bool forward);
    void Found(int row, bool wrapped);
    void SetSearching(bool on);

    CCmdListView* m_list;
    QLineEdit* m_edit;
    QLabel* m_result;
    QToolButton* m_next;
    QToolButton* m_previous;
    QToolButton* m_stop;
    bool m_searching = false;
    bool m_forward = true;
};
