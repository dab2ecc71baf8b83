// qtr-render, the Qt helper program that qtr starts for the work that needs
// Qt (printing to PDF, and so on): qtr itself links no Qt.
#pragma once

#include <string>
#include <vector>

namespace qtr {

// Where qtr-render is: beside this qtr, then in ../lib/varnolt/ from this
// qtr's folder. Empty when it is in neither; `error` then says where it was
// looked for.
std::string FindRenderHelper(std::string& error);

// Runs `qtr-render WORD ARGS...` and waits for it (its messages go to this
// program's standard error): its exit status, or kExitFailed after writing
// why it could not be run, naming `command` (the qtr subcommand).
int RunRenderHelper(const std::string& command, const std::string& word, const std::vector<std::string>& args);

}  // namespace qtr
