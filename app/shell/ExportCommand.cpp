// File > Export... of the main frame.
#include "export/gui/ExportDialog.h"

#include "filter/Filter.h"
#include "engine/VarnoltDoc.h"
#include "files/gui/FileDialogs.h"
#include "shell/MainFrame.h"
#include "views/CmdListView.h"

#include <QFileInfo>
#include <QTimer>

// Runs an export from start to end: the dialog's choice is taken, the folder remembered, and
// RunExport called with m_busy set. A dialog that is not accepted, or an empty path, leaves
// everything as it was.
void CMainFrame::OnFileExport()
{
    if (m_busy || m_cmdList == nullptr || m_doc.GetItemCount() == 0)
        return;
    const CFilter* filter = m_cmdList->IsFiltered() ? m_cmdList->Model()->Filter() : nullptr;
    CExportDialog dlg(this, m_cmdList->SelectedCount(), m_exportFolder,
                      filter ? QString::fromStdString(filter->Expression()) : QString());
    if (dlg.exec() != QDialog::Accepted)
        return;
    const CExportChoice choice = dlg.Choice();
    if (choice.Path.isEmpty())
        return;
    m_exportFolder = QFileInfo(choice.Path).absolutePath();
    // The File commands wait while the items are read on the worker thread.
    m_busy = true;
    // With m_busy set, this greys the commands before the long call begins.
    UpdateCommandUI();
    const CExportResult r = RunExport(this, m_doc, *m_cmdList, choice);
    m_busy = false;
    // Posted, not called, so the notices held back are replayed once this handler has returned.
    QTimer::singleShot(0, this, &CMainFrame::ReplayDeviceEvents);
    UpdateCommandUI();
    if (!r.Ok() && r.Code != kExportCancelled)
        m_dialogs->ShowFileError(this, QString::fromUtf8(r.Message.c_str()));
}
