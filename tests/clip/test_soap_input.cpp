// What reaches gSOAP's reader: well-formed UTF-8 as it is, and every byte
// form its decoder mishandles (the old five- and six-byte forms among them)
// replaced before it gets there, so a pasted text of any bytes reads safely.
#include "store/TraceItem.h"
#include "files/EditCommands.h"
#include "files/SoapFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(SoapSafeText, KeepsWellFormedAndReplacesTheRest)
{
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"empty", "", ""},
        {"ASCII", "<a b=\"1\"/>", "<a b=\"1\"/>"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"six-byte form", "<a b=\xFD\xBF\xBF\xBF\xBF\xBF", "<a b=" + R},
        {"five-byte form then text", "\xF8\x88\x80\x80\x80z", R + "z"},
        {"lead FF alone", "x\xFFy", "x" + R + "y"},
        {"overlong two bytes", "\xC0\xAF", R},
        {"overlong three bytes", "\xE0\x80\xAF", R},
        {"overlong four bytes", "\xF0\x80\x80\xAF", R},
        {"surrogate", "\xED\xA0\x80", R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R},
        {"lead F5", "\xF5\x80\x80\x80", R},
        {"stray continuation bytes",
         "a\x80\x80"
         "b",
         "a" + R + "b"},
        {"cut sequence at the end", "a\xE2\x82", "a" + R},
        {"lead before ASCII", "\xC3<", R + "<"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SoapSafeText(c.in), c.out) << c.what;
}

std::vector<std::unique_ptr<CTraceItem>> Paste(const std::string& text)
{
    std::vector<std::unique_ptr<CTraceItem>> items;
    ReadClipboardText(text, [&](std::unique_ptr<CTraceItem> item) { items.push_back(std::move(item)); });
    return items;
}

TEST(SoapSafeText, PastedTextWithBadBytesReadsLikeTheCleanText)
{
    auto item = std::make_unique<CTraceItem>();
    item->ItemId = 7;
    item->CmdId = 0x00310014;
    const uint8_t in[] = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00};
    item->SetDataIn(in, sizeof in);
    std::string text;
    ASSERT_TRUE(MakeClipboardText({item.get()}, text));
    ASSERT_EQ(Paste(text).size(), 1u);

    // An attribute the reader does not know, holding well-formed non-ASCII
    // text or bytes that are not UTF-8 at all, changes nothing.
    const size_t at = text.find("<DataInfo");
    ASSERT_NE(at, std::string::npos);
    for (const std::string& value : {std::string("\xC3\xA9\xE2\x82\xAC"), std::string("\xFD\xBF\xBF\xBF\xBF\xBF"),
                                     std::string("\xFF\xFE\xC0\x80")}) {
        std::string bent = text;
        bent.insert(at + 9, " x=\"" + value + "\"");
        const auto items = Paste(bent);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]->ItemId, 7u);
        EXPECT_EQ(items[0]->DataInLen, sizeof in);
    }
    // The text that overflowed the decoder reads as no items.
    EXPECT_TRUE(Paste("<a b=\xFD\xBF\xBF\xBF\xBF\xBF").empty());
}

}  // namespace
