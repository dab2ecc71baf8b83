// The failure rule (see Failure.h).
#include "decode/Failure.h"

#include "decode/Decode.h"
#include "store/TraceItem.h"

namespace {

// How far along the list a 6CXX's retry is looked for (as the decoder's
// pairing looks).
constexpr size_t kRetryScan = 8;

// A retry repeats the four header bytes and asks for the length the card named: after 6C10, the
// same header with Le 16.
bool IsRetry(const CTraceItem& next, const ApduInfo& first, uint8_t sw2)
{
    ApduInfo a;
    if (!ParseTransmitApdu(next, a))
        return false;
    // Only the low byte of Le is compared, so an Le of 256 matches 6C00.
    return a.Cla == first.Cla && a.Ins == first.Ins && a.P1 == first.P1 && a.P2 == first.P2 && a.HasLe &&
           (a.Le & 0xFF) == sw2;
}

// A null list means no neighbours are known, and then a 6CXX always counts as failed.
bool Failed(const CTraceItem& item, const IDecodeList* list, size_t index)
{
    if (item.Status != 0)
        return true;
    if (item.CmdId != kIoctlSmartcardTransmit)
        return false;
    ResponseInfo r;
    if (!ParseTransmitResponse(item, r))
        return false;
    ApduInfo a;
    const bool hasApdu = ParseTransmitApdu(item, a);
    // Without a readable command, class 0x00 stands in.
    if (SwIsNormalProcessing(r.Sw1, r.Sw2, hasApdu ? a.Cla : 0x00))
        return false;
    if (r.Sw1 == 0x6C && hasApdu && list != nullptr) {
        // The next transmit of the same reader decides.
        for (size_t k = 1; k <= kRetryScan; ++k) {
            // The reference to item must survive these fetches, so the list may not be released
            // during the scan.
            const CTraceItem* next = list->GetDecodeItem(index + k);
            if (next == nullptr)
                break;
            if (next->ReaderId != item.ReaderId || next->CmdId != kIoctlSmartcardTransmit)
                continue;
            // The first match settles it, even if a later command would be the retry.
            return !IsRetry(*next, a, r.Sw2);
        }
    }
    // Also reached when the scan finds no transmit of this reader.
    return true;
}

}  // namespace

bool IsFailedItem(const IDecodeList& list, size_t index)
{
    const CTraceItem* item = list.GetDecodeItem(index);
    return item != nullptr && Failed(*item, &list, index);
}

bool IsFailedItem(const CTraceItem& item)
{
    return Failed(item, nullptr, 0);
}

const char* FailureRuleText()
{
    return "failed: the completion status is not 0, or a transmit's exchange ends\n"
           "  in an error or a warning: its status word is not 9000, not normal\n"
           "  processing (61XX; 91XX, 920X, 9FXX of the SIM and UICC classes) and\n"
           "  not a 6CXX that the next command retries with the exact Le. 62XX and\n"
           "  63XX (63CX too) are failures, as is a 6CXX that nothing retried.\n";
}
