// The filter expression language: any text parses or is refused with a
// position inside it; what parses behaves as logic says on a few items
// (not E is the opposite of E, E and E is E, E or not E holds), and the find
// pattern of the same text never fails on them.
//
// Input: the expression, a zero byte, then item records (ItemStream.h).
#include "FuzzCheck.h"
#include "ItemStream.h"

#include "filter/Filter.h"
#include "store/ReaderInfo.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const void* zero = std::memchr(data, 0, size);
    const size_t exprLen = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
    const std::string expr(reinterpret_cast<const char*>(data), exprLen);
    const size_t rest = zero ? size - exprLen - 1 : 0;
    fuzz::ItemStream stream(data + size - rest, rest, 16);

    ReaderInfo reader;
    reader.Name = "Virtual reader 0";
    reader.Product = "Virtual reader";
    reader.Id = 1;

    CFindPattern find(expr);
    for (const CTraceItem* item : stream.items)
        find.Matches(*item, (item->ReaderId & 1) ? &reader : nullptr);

    CFilter filter;
    FilterError error;
    if (!filter.Parse(expr, &error)) {
        FUZZ_CHECK(filter.IsEmpty(), "a refused expression filters nothing");
        FUZZ_CHECK(error.Position <= expr.size(), "the error lies inside the expression");
        FUZZ_CHECK(!error.Message.empty(), "a refusal says why");
        for (const CTraceItem* item : stream.items)
            FUZZ_CHECK(filter.Matches(*item, nullptr), "a refused expression hides nothing");
        return 0;
    }
    if (filter.IsEmpty())
        return 0;
    CFilter negated, both, always;
    FUZZ_CHECK(negated.Parse("not (" + expr + ")"), "the negation of an expression parses");
    FUZZ_CHECK(both.Parse("(" + expr + ") and (" + expr + ")"), "an expression and itself parses");
    FUZZ_CHECK(always.Parse("(" + expr + ") or not (" + expr + ")"), "an expression or its negation parses");
    for (const CTraceItem* item : stream.items) {
        const ReaderInfo* r = (item->ReaderId & 1) ? &reader : nullptr;
        const bool m = filter.Matches(*item, r);
        FUZZ_CHECK(negated.Matches(*item, r) == !m, "not E is the opposite of E");
        FUZZ_CHECK(both.Matches(*item, r) == m, "E and E is E");
        FUZZ_CHECK(always.Matches(*item, r), "E or not E holds");
        IsFailedItem(*item);
    }
    return 0;
}
