// The names and times that the export takes from the rest of the program.
#include "export/ExportInternal.h"

#include "decode/Decode.h"
#include "views/Vocabulary.h"

#include <cstdio>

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

const char* InstructionName(uint8_t cla, uint8_t ins)
{
    const char* name = InsName(cla, ins);
    return name ? name : GetCardCommandName(ins);
}

std::string SwMeaning(uint8_t sw1, uint8_t sw2, uint8_t cla, int ins)
{
    return ::SwMeaning(sw1, sw2, cla, ins);
}

bool CarriesSecret(uint8_t cla, uint8_t ins)
{
    if (CommandCarriesSecret(cla, ins))
        return true;
    // PUT KEY under any class, LOAD KEYS of the PC/SC pseudo-APDUs.
    return ins == 0xD8 || (cla == 0xFF && ins == 0x82);
}

std::optional<CItemTiming> ItemTiming(const CTraceItem&)
{
    return std::nullopt;
}

std::string DurationText(uint64_t duration100ns)
{
    // Milliseconds with microseconds.
    const uint64_t us = duration100ns / 10;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(us / 1000),
                  static_cast<unsigned long long>(us % 1000));
    return buf;
}

}  // namespace exportfmt
