// The clipboard text of a set of trace items, as the Edit commands make and
// read it (shared with the command-line tool).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct CTraceItem;

// The XML text (without a terminating zero byte) that Copy places on the
// clipboard for these items, in this order. False when no text could be made
// (no items, or no memory for the serialisation context).
bool MakeClipboardText(const std::vector<const CTraceItem*>& items, std::string& text);

// Reads the items of a clipboard text in document order and hands each, as a
// new trace item, to take. A text that is not the clipboard form gives none;
// one that breaks off or holds a malformed item gives those completed before
// the fault. Returns the number of items handed over.
size_t ReadClipboardText(const std::string& text, const std::function<void(std::unique_ptr<CTraceItem>)>& take);
