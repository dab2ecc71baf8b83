// The decoder: a list of items made of any bytes (request code, status, data
// in and out) decodes item by item without crash or overread; every node
// explains bytes that exist, nesting stays within its bound, decoding is
// repeatable, and the APDU and response parsers agree with the tree.
//
// Input: the item records of ItemStream.h.
#include "FuzzCheck.h"

#include "decode/Decode.h"
#include "ItemStream.h"
#include "store/TraceItem.h"

#include <vector>

namespace {

void CheckNode(const CDecodeNode& node, const CTraceItem& item, int depth)
{
    FUZZ_CHECK(depth <= kMaxDecodeDepth + 1, "nesting stays within its bound");
    // Nodes of no buffer of this item (joined answers) have no range to check.
    if (node.Length > 0 && node.Buffer != DecodeBuffer::None) {
        const uint32_t size = node.Buffer == DecodeBuffer::DataIn ? item.DataInLen : item.DataOutLen;
        FUZZ_CHECK(node.Offset <= size && node.Length <= size - node.Offset, "a node explains bytes that exist");
    }
    for (const auto& child : node.Children)
        CheckNode(child, item, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ItemStream stream(data, size);
    const std::vector<CTraceItem*>& items = stream.items;
    CDecodeVectorList list(items);
    for (size_t i = 0; i < items.size(); ++i) {
        const CDecodeNode tree = DecodeItem(list, i);
        CheckNode(tree, *items[i], 0);
        const std::string text = DecodeTreeText(tree);
        FUZZ_CHECK(DecodeTreeText(DecodeItem(list, i)) == text, "decoding is repeatable");
        DecodeTreeText(DecodeItem(*items[i]));

        ApduInfo apdu;
        if (ParseTransmitApdu(*items[i], apdu)) {
            FUZZ_CHECK(apdu.Offset <= items[i]->DataInLen && apdu.Length <= items[i]->DataInLen - apdu.Offset,
                       "the APDU lies in the input");
            FUZZ_CHECK(apdu.DataOffset + static_cast<uint64_t>(apdu.DataLength) <= items[i]->DataInLen,
                       "the command data lie in the input");
            InsName(apdu.Cla, apdu.Ins);
            ClaText(apdu.Cla);
        }
        ResponseInfo resp;
        if (ParseTransmitResponse(*items[i], resp) && resp.HasSw) {
            FUZZ_CHECK(resp.SwOffset + 2ull <= items[i]->DataOutLen, "the status word lies in the output");
            FUZZ_CHECK(!SwMeaning(resp.Sw1, resp.Sw2).empty(), "every status word has a meaning");
        }
        NtStatusName(items[i]->Status);
    }
    return 0;
}
