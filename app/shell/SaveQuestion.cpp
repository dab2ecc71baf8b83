#include "shell/SaveQuestion.h"

#include <QMessageBox>
#include <QPushButton>

#include <optional>

#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "files/gui/FileDialogs.h"
#include "shell/MainFrame.h"

SaveAnswer AskSaveTrace(QWidget* parent)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Varnolt 1.07"), QString::fromLatin1(kSaveQuestionText),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
    box.setObjectName(QStringLiteral("saveQuestion"));
    // Alt+S and Alt+D answer from the keyboard; Esc cancels.
    box.button(QMessageBox::Save)->setText(QStringLiteral("&Save"));
    box.button(QMessageBox::Discard)->setText(QStringLiteral("&Discard"));
    box.setDefaultButton(QMessageBox::Save);
    box.setEscapeButton(QMessageBox::Cancel);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked == box.button(QMessageBox::Save))
        return SaveAnswer::Save;
    if (clicked == box.button(QMessageBox::Discard))
        return SaveAnswer::Discard;
    return SaveAnswer::Cancel;
}

bool CMainFrame::SaveModified()
{
    if (m_busy)
        return false;
    if (!m_doc.IsModified())
        return true;
    switch (AskSaveTrace(this)) {
    case SaveAnswer::Discard: return true;
    case SaveAnswer::Cancel: return false;
    case SaveAnswer::Save: break;
    }
    // The file is chosen first: cancelling its dialog still leaves
    // everything as it was, a running recording included.
    const std::optional<QString> path = m_dialogs->AskSavePathFor(this, m_tracePath);
    if (!path)
        return false;
    // A recording still running is stopped, so that the file holds it whole.
    if (m_doc.OnUpdateMonitorStop() || !m_doc.MonitorIdle().IsSet()) {
        m_doc.OnMonitorStop();
        UpdateCommandUI();
    }
    // A trace that is not complete (a file that broke off) cannot be saved.
    if (!FileCommands::CanSave(m_doc))
        return false;
    return SaveTo(*path) && !m_doc.IsModified();
}
