// The names and times that the export takes from the rest of the program.
#include "export/ExportInternal.h"

#include "views/Vocabulary.h"

#include <cstdio>

namespace exportfmt {

const char* RequestName(uint32_t code)
{
    return GetCommandDesc(code);
}

std::string StatusName(uint32_t status)
{
    const char* s = GetStatusDesc(status);
    return s ? s : "";
}

const char* InstructionName(const CApdu& apdu)
{
    return GetCardCommandName(apdu.Ins);
}

std::string SwMeaning(uint8_t, uint8_t)
{
    return {};
}

bool CarriesSecret(const CApdu& apdu)
{
    switch (apdu.Ins) {
    case 0x20: case 0x21:  // VERIFY
    case 0x24: case 0x25:  // CHANGE REFERENCE DATA
    case 0x2C: case 0x2D:  // RESET RETRY COUNTER
    case 0xD8:             // PUT KEY (GlobalPlatform)
        return true;
    case 0x82:             // LOAD KEYS of the PC/SC pseudo-APDUs (class FF)
        return apdu.Cla == 0xFF;
    default:
        return false;
    }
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
