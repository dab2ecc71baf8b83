// File > Export...: the dialog that asks for the format, the rows, the
// hiding of secrets and the file, and the run of the export on a worker
// thread with a progress dialog that can cancel it.
#pragma once

#include "export/Export.h"

#include <QDialog>
#include <QString>

#include <optional>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class IListRows;
class ITraceView;

struct CExportChoice {
    EExportFormat Format = EExportFormat::Pcapng;
    bool SelectedOnly = false;
    bool FilteredOnly = false;  // only the rows the list's filter shows
    bool HideSecrets = true;
    QString Path;
};

class CExportDialog : public QDialog {
    Q_OBJECT
public:
    // selectedRows: how many rows are selected (0 disables "selected rows
    // only"); filter: the expression of the list's filter, empty when the
    // list shows every row (the check box for it is then disabled; with a
    // filter it is on at first, as the list shows).
    CExportDialog(QWidget* parent, int selectedRows, const QString& folder = QString(),
                  const QString& filter = QString());

    CExportChoice Choice() const;

    QComboBox* FormatBox() const { return m_format; }
    QCheckBox* SelectedOnlyBox() const { return m_selectedOnly; }
    QCheckBox* FilteredOnlyBox() const { return m_filteredOnly; }
    QCheckBox* HideSecretsBox() const { return m_hide; }
    QLineEdit* PathEdit() const { return m_path; }
    QDialogButtonBox* Buttons() const { return m_buttons; }

    // Export: asks before a file that exists is replaced.
    void accept() override;

private:
    void OnBrowse();
    void OnFormatChanged();
    void UpdateOk();

    QComboBox* m_format;
    QCheckBox* m_selectedOnly;
    QCheckBox* m_filteredOnly;
    QCheckBox* m_hide;
    QLineEdit* m_path;
    QDialogButtonBox* m_buttons;
    QString m_confirmed;  // a path whose replacement the file dialog confirmed
};

// Exports the rows of the command list (all of them, the rows its filter
// shows, the selected ones) as the choice says. The export runs on a worker thread; the event loop keeps
// running (rows of a recording keep arriving) and a progress dialog with a
// Cancel button appears once it has taken progressDelayMs. The caller
// keeps the trace's items alive meanwhile (the File commands are disabled
// while it runs).
CExportResult RunExport(QWidget* parent, const ITraceView& trace, const IListRows& list, const CExportChoice& choice,
                        int progressDelayMs = 300);
