// The Edit commands of the document (Copy, Cut, Paste, Undo) and the
// clipboard text of a set of trace items as they make and read it (shared
// with the command-line tool).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct CTraceItem;
class CVarnoltDoc;

// The XML text (without a terminating zero byte) that Copy places on the
// clipboard for these items, in this order. False when no text could be made
// (no items, or no memory for the serialisation context).
bool MakeClipboardText(const std::vector<const CTraceItem*>& items, std::string& text);

// Reads the items of a clipboard text in document order and hands each, as a
// new trace item, to take. A text that is not the clipboard form gives none;
// one that breaks off or holds a malformed item gives those completed before
// the fault. Returns the number of items handed over.
size_t ReadClipboardText(const std::string& text, const std::function<void(std::unique_ptr<CTraceItem>)>& take);

// The commands work on the document's clipboard (CVarnoltDoc::SetClipboard);
// without one, or with one that cannot be opened, they do nothing.
namespace EditCommands {

// Puts the selected items on the clipboard as one text.
void Copy(CVarnoltDoc& doc);
// Copy, then the selected items leave the trace; only when the clipboard
// holds them, so that Undo can bring them back.
void Cut(CVarnoltDoc& doc);
// Appends the clipboard's items to the trace; the clipboard's text is
// consumed.
void Paste(CVarnoltDoc& doc);
// Brings back what the last Cut removed (a Paste that empties the clipboard).
void Undo(CVarnoltDoc& doc);
// Enabled while CanSave is set and a row is selected (Copy and Cut).
bool CanCopy(const CVarnoltDoc& doc);
// Enabled while the clipboard holds text.
bool CanPaste(const CVarnoltDoc& doc);
// Enabled while CanSave and CanUndo are set.
bool CanUndo(const CVarnoltDoc& doc);

}  // namespace EditCommands
