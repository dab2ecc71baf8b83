/*
 * Virtual smart card reader driver: the function driver of a reader's
 * physical device object, at the bottom of the stack below any filter.
 *
 * It answers the smart card reader requests an application sends
 * (IOCTL_SMARTCARD_POWER, GET_ATTRIBUTE, SET_ATTRIBUTE, SET_PROTOCOL,
 * TRANSMIT, IS_PRESENT, IS_ABSENT, GET_STATE, EJECT, ...) with a virtual card
 * (vcard.h) that a host inserts and removes.
 *
 * The host loads it with VReaderDriverEntry, adds readers with
 * QwPnpAddDevice naming it as function driver, then finds each reader's
 * device with VReaderFromPdo to configure it and to insert or remove cards.
 */
#ifndef QUENWICK_VREADER_H
#define QUENWICK_VREADER_H

#include "wdm.h"
#include "protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Smart card reader control codes (their one home is driver/protocol.h). */
#define IOCTL_SMARTCARD_POWER          QW_IOCTL_SMARTCARD_POWER
#define IOCTL_SMARTCARD_GET_ATTRIBUTE  QW_IOCTL_SMARTCARD_GET_ATTRIBUTE
#define IOCTL_SMARTCARD_SET_ATTRIBUTE  QW_IOCTL_SMARTCARD_SET_ATTRIBUTE
#define IOCTL_SMARTCARD_CONFISCATE     QW_IOCTL_SMARTCARD_CONFISCATE
#define IOCTL_SMARTCARD_TRANSMIT       QW_IOCTL_SMARTCARD_TRANSMIT
#define IOCTL_SMARTCARD_EJECT          QW_IOCTL_SMARTCARD_EJECT
#define IOCTL_SMARTCARD_SWALLOW        QW_IOCTL_SMARTCARD_SWALLOW
#define IOCTL_SMARTCARD_IS_PRESENT     QW_IOCTL_SMARTCARD_IS_PRESENT
#define IOCTL_SMARTCARD_IS_ABSENT      QW_IOCTL_SMARTCARD_IS_ABSENT
#define IOCTL_SMARTCARD_SET_PROTOCOL   QW_IOCTL_SMARTCARD_SET_PROTOCOL
#define IOCTL_SMARTCARD_GET_STATE      QW_IOCTL_SMARTCARD_GET_STATE
#define IOCTL_SMARTCARD_GET_LAST_ERROR QW_IOCTL_SMARTCARD_GET_LAST_ERROR

/* IOCTL_SMARTCARD_POWER input */
#define SCARD_POWER_DOWN 0u
#define SCARD_COLD_RESET 1u
#define SCARD_WARM_RESET 2u

/* Reader states (IOCTL_SMARTCARD_GET_STATE) */
#define SCARD_UNKNOWN    0u
#define SCARD_ABSENT     1u
#define SCARD_PRESENT    2u
#define SCARD_SWALLOWED  3u
#define SCARD_POWERED    4u
#define SCARD_NEGOTIABLE 5u
#define SCARD_SPECIFIC   6u

/* Protocols */
#define SCARD_PROTOCOL_UNDEFINED 0x00000000u
#define SCARD_PROTOCOL_T0        0x00000001u
#define SCARD_PROTOCOL_T1        0x00000002u
#define SCARD_PROTOCOL_RAW       0x00010000u
#define SCARD_PROTOCOL_DEFAULT   0x80000000u

/* Attributes */
#define SCARD_ATTR_VENDOR_NAME            0x00010100u
#define SCARD_ATTR_VENDOR_IFD_TYPE        0x00010101u
#define SCARD_ATTR_VENDOR_IFD_VERSION     0x00010102u
#define SCARD_ATTR_VENDOR_IFD_SERIAL_NO   0x00010103u
#define SCARD_ATTR_CHANNEL_ID             0x00020110u
#define SCARD_ATTR_PROTOCOL_TYPES         0x00030120u
#define SCARD_ATTR_DEFAULT_CLK            0x00030121u
#define SCARD_ATTR_MAX_CLK                0x00030122u
#define SCARD_ATTR_DEFAULT_DATA_RATE      0x00030123u
#define SCARD_ATTR_MAX_DATA_RATE          0x00030124u
#define SCARD_ATTR_MAX_IFSD               0x00030125u
#define SCARD_ATTR_POWER_MGMT_SUPPORT     0x00040131u
#define SCARD_ATTR_ICC_PRESENCE           0x00090300u
#define SCARD_ATTR_ICC_INTERFACE_STATUS   0x00090301u
#define SCARD_ATTR_ATR_STRING             0x00090303u
#define SCARD_ATTR_DEVICE_UNIT            0x7FFF0001u
#define SCARD_ATTR_DEVICE_IN_USE          0x7FFF0002u
#define SCARD_ATTR_SUPRESS_T1_IFS_REQUEST 0x7FFF0007u
#define SCARD_ATTR_CURRENT_PROTOCOL_TYPE  0x80000201u
#define SCARD_ATTR_CURRENT_CLK            0x80000202u
#define SCARD_ATTR_CURRENT_IFSC           0x80000207u
#define SCARD_ATTR_CURRENT_IFSD           0x80000208u
#define SCARD_ATTR_CURRENT_BWT            0x80000209u
#define SCARD_ATTR_CURRENT_CWT            0x8000020Au

/* SCARD_IO_REQUEST in front of a TRANSMIT's APDU and of its answer. */
#define SCARD_IO_REQUEST_BYTES 8u

#ifndef STATUS_NO_MEDIA
#define STATUS_NO_MEDIA ((NTSTATUS)0xC0000178L)
#endif

/* The driver's entry point; the host loads it under any name. */
NTSTATUS VReaderDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

/* The reader device this driver built above `pdo`, or NULL. */
PDEVICE_OBJECT VReaderFromPdo(PDRIVER_OBJECT VReaderDriver, PDEVICE_OBJECT Pdo);

/* Sets the reader's device unit and its 8-bit vendor name and IFD type
 * (NULL keeps the current text). */
void VReaderConfigure(PDEVICE_OBJECT Reader, ULONG Unit, const char *VendorName, const char *IfdType);

/* Inserts a freshly personalised card (serial number `Serial`):
 * STATUS_DEVICE_BUSY if one is in. Waiting IS_PRESENT requests complete. */
NTSTATUS VReaderInsertCard(PDEVICE_OBJECT Reader, ULONG Serial);
/* Removes the card: STATUS_NO_MEDIA if none is in. Waiting IS_ABSENT
 * requests complete. */
NTSTATUS VReaderRemoveCard(PDEVICE_OBJECT Reader);
BOOLEAN VReaderCardPresent(PDEVICE_OBJECT Reader);

/* Makes every TRANSMIT of every reader of this driver take at least
 * Milliseconds (0: answered at once), as a slow card would. */
void VReaderSetTransmitDelay(ULONG Milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* QUENWICK_VREADER_H */
