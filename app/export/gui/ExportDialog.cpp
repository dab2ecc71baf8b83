/*
 * Asks the user what to export and where, then runs the export without freezing the window. The
 * dialog's widgets hold the whole state: Choice reads them into a plain struct, and accept lets
 * the dialog close only with a usable path. RunExport takes that struct, prepares the job on the
 * calling thread and hands it to a worker. The two threads share a few atomics: the worker
 * publishes progress and its end, the calling thread asks for a cancel. A timer in a local event
 * loop polls them, and the result is read only after the join.
 */
#include "export/gui/ExportDialog.h"

#include "store/TraceView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <thread>
#include <unordered_set>

namespace {

struct FormatEntry {
    EExportFormat Format;
    const char* Label;
    const char* Filter;
};
// The order here is the order of the combo box. The first entry is the initial selection, so the
// default file name in the constructor has to match it, and it is also what EntryOf falls back to.
constexpr FormatEntry kEntries[] = {
    {EExportFormat::Pcapng, "pcapng for Wireshark", "pcapng (*.pcapng)"},
    {EExportFormat::Jsonl, "JSON Lines", "JSON Lines (*.jsonl)"},
    {EExportFormat::Csv, "CSV (the columns of the list)", "CSV (*.csv)"},
    {EExportFormat::Text, "Text (the decoded rows)", "Text (*.txt)"},
};

const FormatEntry& EntryOf(EExportFormat f)
{
    for (const auto& e : kEntries)
        if (e.Format == f)
            return e;
    return kEntries[0];
}

// The path with the format's extension in place of any other it may have
// been given by a previous format.
QString WithExtension(const QString& path, EExportFormat f)
{
    // An empty path stays empty, so that Export remains disabled instead of offering a name made
    // of an extension alone.
    if (path.isEmpty())
        return path;
    QFileInfo info(path);
    QString base = info.fileName();
    const QString suffix = info.suffix();
    // Only a suffix that belongs to one of the formats is dropped: going to CSV, "trace.pcapng"
    // becomes "trace.csv", but "trace.old" becomes "trace.old.csv". The extra 1 chops the dot.
    for (const auto& e : kEntries) {
        if (suffix == QLatin1String(ExportFormatExtension(e.Format))) {
            base.chop(suffix.size() + 1);
            break;
        }
    }
    const QString name = base + QLatin1Char('.') + QLatin1String(ExportFormatExtension(f));
    // QFileInfo gives "." as the path of a bare name too. A bare name stays bare, while one typed
    // with "./" keeps its prefix.
    return info.path() == QLatin1String(".") && !path.startsWith(QLatin1String("./"))
               ? name
               : QDir(info.path()).filePath(name);
}

std::string ToStd(const QString& s)
{
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

}  // namespace

CExportDialog::CExportDialog(QWidget* parent, int selectedRows, const QString& folder, const QString& filter)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Export"));
    m_format = new QComboBox(this);
    for (const auto& e : kEntries)
        m_format->addItem(QString::fromUtf8(e.Label), static_cast<int>(e.Format));
    m_selectedOnly = new QCheckBox(QStringLiteral("&Selected rows only (%1)").arg(selectedRows), this);
    m_selectedOnly->setEnabled(selectedRows > 0);
    QString shown = filter;
    // Keeps the label to 60 characters, 57 of the filter and three dots; the tool tip carries the
    // full text.
    if (shown.size() > 60)
        shown = shown.left(57) + QStringLiteral("...");
    m_filteredOnly = new QCheckBox(filter.isEmpty() ? QStringLiteral("Only the rows the &filter shows")
                                                    : QStringLiteral("Only the rows the &filter shows: %1").arg(shown),
                                   this);
    m_filteredOnly->setEnabled(!filter.isEmpty());
    m_filteredOnly->setChecked(!filter.isEmpty());
    if (!filter.isEmpty())
        m_filteredOnly->setToolTip(filter);
    m_hide = new QCheckBox(QStringLiteral("&Hide PINs and keys"), this);
    m_hide->setChecked(true);
    m_hide->setToolTip(QStringLiteral("The data of VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, PUT KEY and "
                                      "other commands that carry a PIN or key is written as bytes of the same "
                                      "length (2A, or ** in texts)"));
    m_path = new QLineEdit(this);
    m_path->setMinimumWidth(320);
    const QString dir = folder.isEmpty() ? QDir::homePath() : folder;
    m_path->setText(QDir(dir).filePath(QStringLiteral("trace.pcapng")));
    auto* browse = new QPushButton(QStringLiteral("&Browse..."), this);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(m_path, 1);
    pathRow->addWidget(browse);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Format:"), m_format);
    form->addRow(QStringLiteral("F&ile:"), pathRow);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Export"));
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_selectedOnly);
    layout->addWidget(m_filteredOnly);
    layout->addWidget(m_hide);
    layout->addWidget(m_buttons);

    // Connected only now, after the fields are filled: OnFormatChanged and UpdateOk use m_path and
    // m_buttons, which don't exist yet when the first addItem changes the combo box's index.
    connect(browse, &QPushButton::clicked, this, &CExportDialog::OnBrowse);
    connect(m_format, &QComboBox::currentIndexChanged, this, &CExportDialog::OnFormatChanged);
    connect(m_path, &QLineEdit::textChanged, this, &CExportDialog::UpdateOk);
    // accept is virtual, so this reaches the override with its checks.
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    UpdateOk();
}

CExportChoice CExportDialog::Choice() const
{
    CExportChoice c;
    c.Format = static_cast<EExportFormat>(m_format->currentData().toInt());
    // A disabled box counts as off, whatever its check mark says.
    c.SelectedOnly = m_selectedOnly->isEnabled() && m_selectedOnly->isChecked();
    c.FilteredOnly = m_filteredOnly->isEnabled() && m_filteredOnly->isChecked();
    c.HideSecrets = m_hide->isChecked();
    c.Path = m_path->text().trimmed();
    return c;
}

// Returning without QDialog::accept leaves the dialog open, so the user can correct the path.
void CExportDialog::accept()
{
    const QString path = m_path->text().trimmed();
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    if (info.isDir()) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("%1 is a folder.").arg(path));
        return;
    }
    // The file dialog of Browse asked already when it chose this name.
    if (info.exists() && path != m_confirmed &&
        QMessageBox::question(this, windowTitle(),
                              QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(path),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    QDialog::accept();
}

void CExportDialog::OnBrowse()
{
    const EExportFormat f = Choice().Format;
    const QString ext = QString::fromLatin1(ExportFormatExtension(f));
    QFileDialog dlg(this, QStringLiteral("Export"), m_path->text());
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setNameFilters({QString::fromUtf8(EntryOf(f).Filter), QStringLiteral("All Files (*)")});
    dlg.setDefaultSuffix(ext);
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty()) {
        m_path->setText(QDir::toNativeSeparators(dlg.selectedFiles().front()));
        // Read back from the field so that accept compares the same spelling. Any later edit, or a
        // change of format that alters the name, makes the two differ and the question is asked
        // again.
        m_confirmed = m_path->text();
    }
}

void CExportDialog::OnFormatChanged()
{
    // setText emits textChanged, which brings UpdateOk along.
    m_path->setText(WithExtension(m_path->text(), Choice().Format));
}

void CExportDialog::UpdateOk()
{
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(!m_path->text().trimmed().isEmpty());
}

CExportResult RunExport(QWidget* parent, const ITraceView& trace, const IListRows& list, const CExportChoice& choice,
                        int progressDelayMs)
{
    CExportJob job;
    job.Format = choice.Format;
    job.HideSecrets = choice.HideSecrets;
    // The list and the trace are read here, before the worker starts; from then on the worker uses
    // job by reference, so it must not be changed until the join.
    ChooseExportRows(list, choice.SelectedOnly, choice.FilteredOnly, job);
    FillExportReaders(trace, job);

    std::atomic<uint64_t> done{0}, total{0};
    std::atomic<bool> cancel{false}, finished{false};
    CExportResult result;
    const std::string path = ToStd(QDir::toNativeSeparators(choice.Path));
    // The lambda captures locals by reference, so no path may leave this function before the join.
    std::thread worker([&] {
        result = ExportToFile(job, path, [&](uint64_t d, uint64_t t) {
            done = d;
            total = t;
            return !cancel.load();
        });
        // Set last, after result is complete.
        finished = true;
    });

    QElapsedTimer clock;
    clock.start();
    QProgressDialog* progress = nullptr;
    QEventLoop loop;
    QTimer poll;
    // Runs on the calling thread, the only one that touches widgets.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (finished) {
            loop.quit();
            return;
        }
        if (progress == nullptr && clock.elapsed() >= progressDelayMs) {
            progress = new QProgressDialog(QStringLiteral("Exporting %1").arg(QFileInfo(choice.Path).fileName()),
                                           QStringLiteral("Cancel"), 0, 1000, parent);
            progress->setWindowTitle(QStringLiteral("Export"));
            progress->setWindowModality(Qt::WindowModal);
            // The delay was already measured by clock; the dialog's own would be added to it.
            progress->setMinimumDuration(0);
            // Without these two the dialog would reset and hide itself at 1000, though the worker
            // may still be busy.
            progress->setAutoClose(false);
            progress->setAutoReset(false);
            // Cancel only raises the flag, which the worker sees at its next progress call. The
            // loop goes on until finished is set.
            QObject::connect(progress, &QProgressDialog::canceled, &loop, [&] { cancel = true; });
            progress->show();
        }
        if (progress != nullptr) {
            if (progress->wasCanceled())
                cancel = true;
            const uint64_t t = total, d = done;
            // Scaled to thousandths, so 3 of 4 gives 750; total is 0 until the first progress
            // call.
            progress->setValue(t == 0 ? 0 : static_cast<int>(d * 1000 / t));
        }
    });
    poll.start(30);
    // A worker that ends just after this test is still noticed, by the next tick of the timer.
    if (!finished)
        loop.exec();
    worker.join();
    delete progress;
    return result;
}
