// Clipboard text: any text is pasted, the items rendered, copied back,
// reparsed and compared.
#include "FuzzRender.h"

#include "files/EditCommands.h"

#include <memory>
#include <string>
#include <vector>

// Two pastes and two copies take part: the input gives items, their copy gives again, and again is
// copied once more. The input itself is compared with neither copy; only what the first paste made
// of it has to survive.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::unique_ptr<CTraceItem>> items;
    const size_t n = ReadClipboardText(text, [&](std::unique_ptr<CTraceItem> item) {
        FUZZ_CHECK(item != nullptr, "a pasted item is present");
        items.push_back(std::move(item));
    });
    FUZZ_CHECK(n == items.size(), "the count is the number of items handed over");
    // The returned text is dropped; the call is made for the check inside RenderItem that each
    // cell equals its row text.
    for (const auto& item : items)
        fuzz::RenderItem(*item, nullptr);
    if (items.empty())
        return 0;

    // The view only borrows its pointers, so items has to outlive it.
    std::vector<const CTraceItem*> view;
    for (const auto& item : items)
        view.push_back(item.get());
    std::string copied;
    FUZZ_CHECK(MakeClipboardText(view, copied), "pasted items can be copied");

    std::vector<std::unique_ptr<CTraceItem>> again;
    ReadClipboardText(copied, [&](std::unique_ptr<CTraceItem> item) { again.push_back(std::move(item)); });
    // This has to hold before the loop, which indexes again by the positions of items.
    FUZZ_CHECK(again.size() == items.size(), "a copy pastes the same number of items");
    for (size_t i = 0; i < items.size(); ++i) {
        FUZZ_CHECK(fuzz::SameItem(*items[i], *again[i], true), "a copy pastes the same items");
        FUZZ_CHECK(fuzz::RenderItem(*items[i], nullptr) == fuzz::RenderItem(*again[i], nullptr),
                   "a copied item renders as the pasted one");
    }
    std::vector<const CTraceItem*> view2;
    for (const auto& item : again)
        view2.push_back(item.get());
    std::string copied2;
    FUZZ_CHECK(MakeClipboardText(view2, copied2) && copied2 == copied, "copying again gives the same text");
    return 0;
}
