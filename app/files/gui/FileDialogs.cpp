/*
 * Asks the user for trace file paths through Qt's file dialog and shows file errors. The three
 * questions share RunDialog, which turns the bar-separated filter into Qt's form, runs the dialog
 * to its end and completes the chosen name. An empty optional means that no path was chosen.
 */
#include "files/gui/FileDialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

QString ToQtFilter(const QString& barFilter)
{
    QStringList parts = barFilter.split(QLatin1Char('|'));
    QStringList out;
    // kTraceFileFilter splits into six parts: two pairs, and two empty parts from the closing
    // bars, where the loop stops. A last part without a partner is left out.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString desc = parts[i];
        const QString pattern = parts[i + 1];
        if (desc.isEmpty() && pattern.isEmpty())
            break;  // the closing "||"
        // Qt takes the patterns from the parentheses of the description.
        QString patterns = pattern;
        // Used only for a description without parentheses: Text with *.txt;*.log becomes Text
        // (*.txt *.log).
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        if (desc.contains(QLatin1Char('(')))
            out << desc;
        else
            out << desc + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
    return out.join(QStringLiteral(";;"));
}

QString WithDefaultExtension(const QString& path, const QString& extension)
{
    if (path.isEmpty())
        return path;
    const QFileInfo fi(path);
    // Only the last part of the path counts, so a dot in a folder's name does not matter: with
    // qtr, v1.0/trace becomes v1.0/trace.qtr, while trace.1 stays.
    if (fi.fileName().isEmpty() || fi.fileName().contains(QLatin1Char('.')))
        return path;
    return path + QLatin1Char('.') + extension;
}

namespace {
std::optional<QString> RunDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& offered = QString())
{
    QFileDialog dlg(parent);
    dlg.setAcceptMode(mode);
    dlg.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dlg.setNameFilter(QString());
    dlg.setNameFilters(ToQtFilter(QString::fromLatin1(kTraceFileFilter)).split(QStringLiteral(";;")));
    dlg.setDefaultSuffix(QString::fromLatin1(kTraceFileExtension));
    dlg.setOption(QFileDialog::DontConfirmOverwrite, false);
    if (!offered.isEmpty()) {
        dlg.setDirectory(QFileInfo(offered).absolutePath());
        dlg.selectFile(QFileInfo(offered).fileName());
    }
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return std::nullopt;
    // A name that the dialog has already completed contains a dot and comes through unchanged.
    return WithDefaultExtension(QFileInfo(dlg.selectedFiles().front()).absoluteFilePath(),
                                QString::fromLatin1(kTraceFileExtension));
}
}  // namespace

std::optional<QString> CQtFileDialogs::AskOpenPath(QWidget* parent)
{
    return RunDialog(parent, QFileDialog::AcceptOpen);
}

std::optional<QString> CQtFileDialogs::AskSavePath(QWidget* parent)
{
    return RunDialog(parent, QFileDialog::AcceptSave);
}

std::optional<QString> CQtFileDialogs::AskSavePathFor(QWidget* parent, const QString& offered)
{
    return RunDialog(parent, QFileDialog::AcceptSave, offered);
}

void CQtFileDialogs::ShowFileError(QWidget* parent, const QString& text)
{
    QMessageBox::critical(parent, QStringLiteral("Varnolt 1.07"), text);
}
