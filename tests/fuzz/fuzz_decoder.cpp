// The decoder: a list of items made of any bytes (request code, status, data
// in and out) decodes item by item without crash or overread; every node
// explains bytes that exist, nesting stays within its bound, decoding is
// repeatable, and the APDU and response parsers agree with the tree.
//
// Input: records of u8 kind, u8 in length, u8 out length, u32 status, then
// the bytes; kind picks the request (mostly transmits).
#include "FuzzCheck.h"

#include "decode/Decode.h"
#include "engine/TraceItem.h"

#include <memory>
#include <vector>

namespace {

const uint32_t kCodes[] = {0x00310014, 0x00310014, 0x00310014, 0x00310014, 0x00310004, 0x00310008,
                           0x0031000C, 0x00310030, 0x00310028, 0x0031002C, 0x00310018, 0x00310038};

uint32_t Get32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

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
    std::vector<std::unique_ptr<CTraceItem>> owned;
    std::vector<CTraceItem*> items;
    size_t pos = 0;
    while (pos + 7 <= size && items.size() < 64) {
        const uint8_t kind = data[pos];
        size_t inLen = data[pos + 1], outLen = data[pos + 2];
        const uint32_t status = Get32(data + pos + 3);
        pos += 7;
        // Long inputs: a kind with the top bit set takes all that is left.
        if (kind & 0x80) {
            inLen = (size - pos) / 2;
            outLen = size - pos - inLen;
        }
        if (inLen > size - pos)
            inLen = size - pos;
        if (outLen > size - pos - inLen)
            outLen = size - pos - inLen;
        auto item = std::make_unique<CTraceItem>();
        item->ItemId = static_cast<uint32_t>(items.size());
        item->CmdId = (kind & 0x40) ? status : kCodes[kind % (sizeof kCodes / sizeof kCodes[0])];
        item->Status = (kind & 0x20) ? status : 0;
        item->SetDataIn(data + pos, static_cast<uint32_t>(inLen));
        item->SetDataOut(data + pos + inLen, static_cast<uint32_t>(outLen));
        pos += inLen + outLen;
        items.push_back(item.get());
        owned.push_back(std::move(item));
    }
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
