/*
 * A fast IFD handler for tests and benchmarks: one slot with a card that is
 * always present, a T=0/T=1 ATR, and a card that answers every APDU with
 * its data echoed and 90 00 (a case-2 APDU gets Le bytes counting up, then
 * 90 00). No I/O and no waiting, so what is measured is pcscd and whatever
 * stands in front of this driver.
 */
#include <string.h>

#include <ifdhandler.h>

#define EXPORT __attribute__((visibility("default")))

/* 3B 80 80 01 01: T=0 and T=1 offered (TCK 01 over 80 80 01). */
static const UCHAR kAtr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};
static int powered[16];

static int Slot(DWORD lun)
{
    return (int)((lun >> 16) & 0x0F);
}

EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    (void)DeviceName;
    powered[Slot(Lun)] = 0;
    return IFD_SUCCESS;
}

EXPORT RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel)
{
    (void)Channel;
    powered[Slot(Lun)] = 0;
    return IFD_SUCCESS;
}

EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    powered[Slot(Lun)] = 0;
    return IFD_SUCCESS;
}

static RESPONSECODE Put(PDWORD Length, PUCHAR Value, const void* v, DWORD n)
{
    if (!Length || !Value || *Length < n)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    memcpy(Value, v, n);
    *Length = n;
    return IFD_SUCCESS;
}

EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    UCHAR one = 1, zero = 0;
    switch (Tag) {
    case TAG_IFD_ATR:
        if (!powered[Slot(Lun)]) {
            if (Length)
                *Length = 0;
            return IFD_SUCCESS;
        }
        return Put(Length, Value, kAtr, sizeof kAtr);
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_SIMULTANEOUS_ACCESS: return Put(Length, Value, &one, 1);
    case TAG_IFD_THREAD_SAFE:
    case TAG_IFD_SLOT_THREAD_SAFE: return Put(Length, Value, &zero, 1);
    case 0x00010100: /* SCARD_ATTR_VENDOR_NAME */ return Put(Length, Value, "Varnolt", 7);
    case 0x00010101: /* SCARD_ATTR_VENDOR_IFD_TYPE */ return Put(Length, Value, "Fast Test Reader", 16);
    case 0x7FFF0001: { /* device unit */
        UCHAR unit[4] = {(UCHAR)Slot(Lun), 0, 0, 0};
        return Put(Length, Value, unit, 4);
    }
    default: return IFD_ERROR_TAG;
    }
}

EXPORT RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value)
{
    (void)Lun;
    (void)Tag;
    (void)Length;
    (void)Value;
    return IFD_ERROR_TAG;
}

EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                              UCHAR PTS3)
{
    (void)Lun;
    (void)Flags;
    (void)PTS1;
    (void)PTS2;
    (void)PTS3;
    return (Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1) ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    if (Action == IFD_POWER_DOWN) {
        powered[Slot(Lun)] = 0;
        return IFD_SUCCESS;
    }
    if (Action != IFD_POWER_UP && Action != IFD_RESET)
        return IFD_NOT_SUPPORTED;
    powered[Slot(Lun)] = 1;
    return Put(AtrLength, Atr, kAtr, sizeof kAtr);
}

EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                                      PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    DWORD n = 0, i;
    (void)SendPci;
    if (!powered[Slot(Lun)])
        return IFD_COMMUNICATION_ERROR;
    if (!TxBuffer || TxLength < 4 || !RxBuffer || !RxLength)
        return IFD_COMMUNICATION_ERROR;
    if (TxLength == 5) {
        /* case 2: Le bytes */
        n = TxBuffer[4] ? TxBuffer[4] : 256;
        if (*RxLength < n + 2)
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        for (i = 0; i < n; i++)
            RxBuffer[i] = (UCHAR)i;
    } else if (TxLength > 5) {
        n = TxBuffer[4];
        if (n > TxLength - 5)
            n = TxLength - 5;
        if (*RxLength < n + 2)
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        memcpy(RxBuffer, TxBuffer + 5, n);
    } else if (*RxLength < 2) {
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    RxBuffer[n] = 0x90;
    RxBuffer[n + 1] = 0x00;
    *RxLength = n + 2;
    if (RecvPci)
        RecvPci->Protocol = SendPci.Protocol;
    return IFD_SUCCESS;
}

EXPORT RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                                DWORD RxLength, LPDWORD pdwBytesReturned)
{
    (void)Lun;
    (void)dwControlCode;
    /* echoes the input */
    if (pdwBytesReturned)
        *pdwBytesReturned = 0;
    if (TxLength > RxLength)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (TxLength && (!TxBuffer || !RxBuffer))
        return IFD_COMMUNICATION_ERROR;
    if (TxLength)
        memcpy(RxBuffer, TxBuffer, TxLength);
    if (pdwBytesReturned)
        *pdwBytesReturned = TxLength;
    return IFD_SUCCESS;
}

EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    (void)Lun;
    return IFD_ICC_PRESENT;
}
