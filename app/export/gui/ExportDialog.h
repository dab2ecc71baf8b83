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
class CCmdListView;
class CVarnoltDoc;

struct CExportChoice {
    EExportFormat Format = EExportFormat::Pcapng;
    bool SelectedOnly = false;
    bool HideSecrets = true;
    QString Path;
};

class CExportDialog : public QDialog {
    Q_OBJECT
public:
    // selectedRows: how many rows are selected (0 disables "selected rows only").
    CExportDialog(QWidget* parent, int selectedRows, const QString& folder = QString());

    CExportChoice Choice() const;

    QComboBox* FormatBox() const { return m_format; }
    QCheckBox* SelectedOnlyBox() const { return m_selectedOnly; }
    QCheckBox* HideSecretsBox() const { return m_hide; }
    QLineEdit* PathEdit() const { return m_path; }
    QDialogButtonBox* Buttons() const { return m_buttons; }

private:
    void OnBrowse();
    void OnFormatChanged();
    void UpdateOk();

    QComboBox* m_format;
    QCheckBox* m_selectedOnly;
    QCheckBox* m_hide;
    QLineEdit* m_path;
    QDialogButtonBox* m_buttons;
};

// Exports the rows of the command list (all, or the selected ones) as the
// choice says. The export runs on a worker thread; the event loop keeps
// running (rows of a recording keep arriving) and a progress dialog with a
// Cancel button appears once it has taken progressDelayMs. The caller
// keeps the document's items alive meanwhile (the File commands are
// disabled while it runs).
CExportResult RunExport(QWidget* parent, const CVarnoltDoc& doc, const CCmdListView& list, const CExportChoice& choice,
                        int progressDelayMs = 300);
