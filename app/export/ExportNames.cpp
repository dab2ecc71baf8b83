// The names and times that the export takes from the rest of the program.
#include "export/ExportInternal.h"

#include "decode/Decode.h"
#include "text/Timing.h"
#include "text/Vocabulary.h"

namespace exportfmt {

const char* RequestName(uint32_t code)
{
    const char* name = RequestCodeName(code);
    return name ? name : GetCommandDesc(code);
}

std::string StatusName(uint32_t status)
{
    return NtStatusName(status);
}

const char* InstructionName(uint8_t cla, uint8_t ins, int p1)
{
    // The class-aware lookup goes first because one instruction byte can mean different commands;
    // the fallback looks at ins alone.
    const char* name = InsName(cla, ins, p1);
    return name ? name : GetCardCommandName(ins);
}

std::string SwMeaning(uint8_t sw1, uint8_t sw2, uint8_t cla, int ins)
{
    // Without the leading :: this would call itself without end.
    return ::SwMeaning(sw1, sw2, cla, ins);
}

std::optional<CItemTiming> ItemTiming(const CTraceItem& item)
{
    // No value differs from a zero time: the JSON Lines writer then omits its timing fields, and
    // the pcapng writer falls back to the insertion time.
    if (!item.HasTiming)
        return std::nullopt;
    return CItemTiming{item.TimeComplete, item.Duration};
}

std::string DurationColumnText(uint64_t duration100ns)
{
    return DurationText(duration100ns);
}

}  // namespace exportfmt
