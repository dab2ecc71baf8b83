// The filter bar over the command list (View > Filter): one expression of
// the filter language that hides the rows it does not keep, also the rows
// that come in while a recording runs. A wrong expression is shown as an
// error with its column and filters nothing. The last expressions applied
// are offered again (the history).
#pragma once

#include <QStringList>
#include <QWidget>

class CCmdListView;
class QComboBox;
class QCompleter;
class QStringListModel;
class QLabel;
class QToolButton;

class CFilterBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHistorySize = 8;

    explicit CFilterBar(CCmdListView* list, QWidget* parent = nullptr);

    // Shows the bar with the keyboard focus in its expression.
    void Open();
    // Hides the bar and shows every row again (the expression stays).
    void Close();
    // A long list is being filtered (Esc or Stop ends it; the filter on
    // before stays).
    bool Filtering() const;
    void Stop();
    // Reads the expression in the bar and applies it (the bar stays as it
    // is, shown or not): true when it was read
    // (an empty one shows every row); false when it is wrong: the error is
    // shown and the filter applied before stays.
    bool Apply();
    // Puts an expression in the bar, shows the bar and applies it.
    bool Apply(const QString& expression);
    // Puts an expression in the bar and shows it with the keyboard focus,
    // for the user to change and apply (Enter).
    void Prepare(const QString& expression);

    QString Expression() const;
    // The error of the last Apply, or an empty text.
    QString Error() const;
    // Newest first; at most kHistorySize.
    QStringList History() const { return m_history; }
    void SetHistory(const QStringList& history);
    QComboBox* Combo() const { return m_combo; }
    // The expression as it is typed: checked at every change.
    enum class Check { Empty, Valid, Invalid };
    Check State() const { return m_state; }
    // "Error at column N: ..." while the expression typed is wrong.
    QString CheckError() const { return m_checkError; }
    // The words offered for the word before the cursor (field names,
    // instruction, request and status names after their field).
    QStringList Completions() const;
    QCompleter* Completer() const { return m_completer; }
    // The list goes away (the window is being destroyed): nothing is
    // applied from here on.
    void Detach();

signals:
    // An expression that was read joined the history.
    void historyChanged();
    // What the check of the expression says (empty: nothing to say), for
    // the status bar.
    void checkMessage(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void RebuildHistory();
    void SetFiltering(bool on);
    void CheckExpression();
    void OfferCompletions();
    void InsertCompletion(const QString& word);
    // The word before the cursor: its start in the text and itself.
    int WordStart(QString* word) const;

    CCmdListView* m_list;
    QComboBox* m_combo;
    QLabel* m_error;
    QLabel* m_progress;
    QToolButton* m_stop;
    bool m_filtering = false;
    QStringList m_history;
    bool m_closing = false;
    bool m_focusLeft = false;  // the keyboard left the expression
    Check m_state = Check::Empty;
    QString m_checkError;
    QCompleter* m_completer = nullptr;
    QStringListModel* m_words = nullptr;
};
