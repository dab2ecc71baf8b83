// The real window (offscreen) for end-to-end tests against a running capture
// host, remote-controlled through standard input, one command a line:
//   tree             the reader items' texts, one a line
//   log              the message log's texts, one a line
//   rows             the number of rows of the command list
//   select POS       selects the reader item at POS of the tree
//   start | stop | new   Monitor > Start, Monitor > Stop, File > New
//   save FILE        File > Save As to FILE (no dialog)
//   quit
// Every answer ends with a line "." (an error: "! text" then "."). Device
// notices reach the window through the platform's watch as in the program.
//   varnolt-live-probe --dir SOCKET_DIR
#include <QApplication>
#include <QSocketNotifier>
#include <QTreeWidgetItem>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

#include "engine/Platform.h"
#include "engine/VarnoltDoc.h"
#include "files/FileCommands.h"
#include "platform/posix/PosixPlatform.h"
#include "readers/SCDevice.h"
#include "readers/gui/DeviceView.h"
#include "shell/CommandIds.h"
#include "shell/MainFrame.h"
#include "shell/QtDispatcher.h"
#include "views/CmdListView.h"
#include "views/ErrorListView.h"

namespace {

void Say(const QString& s)
{
    std::fputs(s.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
}

void End()
{
    std::fputs(".\n", stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "--help") == 0) {
            std::puts("usage: varnolt-live-probe --dir SOCKET_DIR  (commands on standard input: tree, log, rows, "
                      "select POS, start, stop, new, save FILE, quit)");
            return 0;
        }
    }
    if (dir.empty()) {
        std::fputs("varnolt-live-probe: --dir SOCKET_DIR is required\n", stderr);
        return 2;
    }
    QApplication app(argc, argv);
    SetPlatform(MakePosixPlatform(dir));
    auto dispatcher = std::make_unique<CQtDispatcher>();
    auto doc = std::make_unique<CVarnoltDoc>(MakeSystemReaderList(), dispatcher.get());
    CMainFrame::Options o;
    o.settingsFile = QString::fromStdString(dir) + "/probe-settings.ini";
    auto frame = std::make_unique<CMainFrame>(*doc, o);
    doc->OnNewDocument();
    frame->show();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            QApplication::quit();
            return;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const QString line = QString::fromStdString(pending.substr(0, nl)).trimmed();
            pending.erase(0, nl + 1);
            const QString cmd = line.section(' ', 0, 0);
            const QString arg = line.section(' ', 1);
            frame->UpdateCommandUI();
            if (cmd == "tree") {
                for (int i = 0; i < frame->DeviceView()->topLevelItemCount(); i++)
                    Say(frame->DeviceView()->topLevelItem(i)->text(0));
            } else if (cmd == "log") {
                for (int r = 0; r < frame->MessageLog()->RowCount(); r++)
                    Say(frame->MessageLog()->CellText(r, 1));
            } else if (cmd == "rows") {
                Say(QString::number(frame->CmdList()->RowCount()));
            } else if (cmd == "select") {
                bool ok = false;
                int pos = arg.toInt(&ok);
                if (!ok || pos < 0 || pos >= frame->DeviceView()->topLevelItemCount())
                    Say("! no reader item " + arg);
                else
                    frame->DeviceView()->setCurrentItem(frame->DeviceView()->topLevelItem(pos));
            } else if (cmd == "start" || cmd == "stop" || cmd == "new") {
                const int id = cmd == "start" ? ID_MONITOR_START : cmd == "stop" ? ID_MONITOR_STOP : ID_FILE_NEW;
                if (!frame->Action(id)->isEnabled()) {
                    Say("! " + cmd + " is not offered now");
                } else {
                    // The probe keeps no trace: what was recorded is
                    // thrown away without the question a user gets.
                    if (id != ID_MONITOR_STOP)
                        doc->SetModifiedFlag(false);
                    frame->RunCommand(id);
                }
            } else if (cmd == "save") {
                if (!FileCommands::Save(*doc, arg.toStdString()).Ok())
                    Say("! cannot save " + arg);
            } else if (cmd == "quit") {
                End();
                QApplication::quit();
                return;
            } else if (!cmd.isEmpty()) {
                Say("! unknown command " + cmd);
            }
            End();
        }
    });
    int rc = app.exec();
    doc->SetModifiedFlag(false);
    frame->close();
    frame.reset();
    doc.reset();
    dispatcher.reset();
    SetPlatform(nullptr);
    return rc;
}
