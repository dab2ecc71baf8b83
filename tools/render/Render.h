// qtr-render: the small Qt program that qtr starts for the work that needs
// Qt (qtr itself links no Qt). The first argument is a word naming the work:
//
//   qtr-render pdf TRACE OUT.pdf [--as NAME]   the trace printed as File > Print
//                                              would (NAME: OUT in messages)
//   qtr-render plot KIND TRACE OUT ...         a chart of qtr stats (render_plot.cpp)
//
// Each render_*.cpp registers its word with a static Register object, so a
// new kind of work (for example chart plots) is a new file and touches no
// shared one. The exit statuses are qtr's: 0 done, 1 failed, 2 usage error
// or an input that cannot be used, 3 the input breaks off.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace render {

enum : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitPartial = 3,
};

// Runs the work with its arguments (the word excluded); the exit status.
using WorkFn = std::function<int(const std::vector<std::string>& args)>;

struct WorkInfo {
    std::string word;
    std::string usage;  // one line: "pdf TRACE OUT.pdf"
    std::string summary;
    WorkFn run;
};

std::vector<WorkInfo>& Registry();

struct Register {
    Register(std::string word, std::string usage, std::string summary, WorkFn fn)
    {
        Registry().push_back({std::move(word), std::move(usage), std::move(summary), std::move(fn)});
    }
};

// Prints "qtr-render WORD: WHY" on stderr; returns kExitUsage.
int UsageError(const std::string& word, const std::string& why);

// A Qt application for drawing without a window: the offscreen platform
// when there is no display, a private runtime folder when the session has
// none, Qt's own warnings kept off the terminal (the caller says what failed
// in its words). Call before drawing; main() ends it after the work.
// widgets: a QApplication (for the widget-based drawing of Qt Charts).
void StartQt(bool widgets = false);
void StopQt();

}  // namespace render
