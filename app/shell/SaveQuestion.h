// The question asked before a trace that holds unsaved items is thrown away
// (closing the window, File New, File Open, Monitor Start).
#pragma once

class QWidget;

inline constexpr const char* kSaveQuestionText = "Save the trace?";

enum class SaveAnswer { Save, Discard, Cancel };

// "Save the trace?" with the buttons Save (the default), Discard and Cancel
// (also Escape and closing the box).
SaveAnswer AskSaveTrace(QWidget* parent);
