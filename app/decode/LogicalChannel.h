// The logical channel and the secure messaging indication of a class byte,
// as GlobalPlatform and EMV cards read it: the interindustry coding of
// ISO/IEC 7816-4, 5.4.1 (first classes 0X-3X: channel in b1-b2, secure
// messaging in b3-b4; further classes 4X-7X: channel 4 + b1-b4, secure
// messaging in b6) is also the coding of the proprietary classes 8X-BX and
// CX-FE. FF (the reader's own commands) has channel 0 and no secure
// messaging.
#pragma once

#include <cstdint>

inline int LogicalChannel(uint8_t cla)
{
    if (cla == 0xFF)
        return 0;
    if ((cla & 0x40) == 0)
        return cla & 0x03;
    return 4 + (cla & 0x0F);
}

inline bool ClaSecureMessaging(uint8_t cla)
{
    if (cla == 0xFF)
        return false;
    if ((cla & 0x40) == 0)
        return (cla & 0x0C) != 0;
    return (cla & 0x20) != 0;
}
