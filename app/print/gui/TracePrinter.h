// Printing a trace with Qt: the print dialog, the print preview and PDF
// output. Pages are laid out in screen pixels; each page is recorded off
// screen and copied to the printer in one scaled drawing.
#pragma once

#include <QString>

class CVarnoltDoc;
class IPrintSource;
class QPrinter;
class QWidget;

namespace TracePrinter {

// Prints the pages of the printer's page range (all when none is set).
// Returns the number of pages sent, or -1 when the printer cannot be opened.
int Render(QPrinter& printer, const IPrintSource& source);

// Writes the whole trace to a PDF file (A4). Returns false with a reason in
// error when the file cannot be written.
bool PrintToPdf(const IPrintSource& source, const QString& path, QString* error = nullptr);

// The functions below use the given printer (for example the one chosen in
// Print Setup, keeping its settings), or a printer of their own when none.

// File > Print: the print dialog, then the pages chosen. With a selection
// source the dialog offers "Selection", which prints that source instead.
void PrintWithDialog(QWidget* parent, const IPrintSource& source, QPrinter* printer = nullptr,
                     const IPrintSource* selection = nullptr);
// File > Print Preview: a modal preview window over the trace.
void Preview(QWidget* parent, const IPrintSource& source, QPrinter* printer = nullptr);

// The document's commands: nothing happens unless CanPrint is set.
void OnFilePrint(QWidget* parent, const CVarnoltDoc& doc, QPrinter* printer = nullptr);
void OnFilePrintPreview(QWidget* parent, const CVarnoltDoc& doc, QPrinter* printer = nullptr);

// A detail view's own Print: its text through the print dialog.
void PrintText(QWidget* parent, const QString& text, QPrinter* printer = nullptr);

}  // namespace TracePrinter
