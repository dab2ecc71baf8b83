/*
 * A virtual smart card: an ISO/IEC 7816-4 subset over a small file system.
 *
 *   MF 3F00
 *     EF.DIR   2F00  (SFI 30)  application template naming the ID application
 *     EF.ICCSN 0002  (SFI 2)   card serial number
 *     DF.ID    4100  AID A0 00 00 09 99 01 01, "ID application"
 *       EF 4101 (SFI 1) holder data   read: always  update: PIN
 *       EF 4102 (SFI 2) certificate   read: always  update: never
 *       EF 4103 (SFI 3) private data  read: PIN     update: PIN
 *
 * Commands: SELECT (by file id, child DF, EF, parent, DF name/AID, path from
 * MF or current DF; FCP/FCI/no data), READ BINARY and UPDATE BINARY (offset
 * or SFI), GET CHALLENGE, VERIFY (PIN reference 81, 8 bytes padded with FF;
 * 3 tries: 63 Cx, then 69 83), GET RESPONSE (T=0: answers with data are
 * announced by 61 xx and fetched with GET RESPONSE; a wrong Le gets 6C xx).
 * Everything else gets the usual status words (6E 00, 6D 00, 6A 86, 67 00 ...).
 *
 * Pure C without allocation: the caller provides the memory of the card
 * (sizeof(vcard)), so a kernel-style driver can take it from its pool.
 */
#ifndef QUENWICK_VCARD_H
#define QUENWICK_VCARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VCARD_MAX_ATR 33u
/* The longest answer: 256 data bytes and the status word. */
#define VCARD_MAX_RESPONSE 258u

#define VCARD_PROTOCOL_T0 0
#define VCARD_PROTOCOL_T1 1

/* The PIN the card is personalised with (ASCII digits, padded with FF to 8
 * bytes on the wire) and its number of tries. */
#define VCARD_DEFAULT_PIN "123456"
#define VCARD_PIN_TRIES   3u

#define VCARD_EF_HOLDER_SIZE  64u
#define VCARD_EF_CERT_SIZE    600u
#define VCARD_EF_PRIVATE_SIZE 32u
#define VCARD_EF_DIR_SIZE     32u
#define VCARD_EF_SN_SIZE      12u

typedef struct vcard {
    uint32_t serial;
    uint64_t rng;   /* GET CHALLENGE generator state */
    int current_df; /* index into the file table */
    int current_ef; /* -1 when none is selected */
    uint8_t pin[8];
    uint8_t pin_tries_left;
    uint8_t pin_verified;
    /* answer bytes waiting for GET RESPONSE (T=0) */
    uint16_t pending_len;
    uint8_t pending[256];
    /* file contents */
    uint8_t ef_dir[VCARD_EF_DIR_SIZE];
    uint8_t ef_sn[VCARD_EF_SN_SIZE];
    uint8_t ef_holder[VCARD_EF_HOLDER_SIZE];
    uint8_t ef_cert[VCARD_EF_CERT_SIZE];
    uint8_t ef_private[VCARD_EF_PRIVATE_SIZE];
} vcard;

/* Personalises a card: contents derived from the serial number. */
void vcard_init(vcard *card, uint32_t serial);

/* The answer to reset; returns its length (at most VCARD_MAX_ATR). */
size_t vcard_atr(const vcard *card, uint8_t *buf, size_t cap);

/* A reset (cold or warm): security state cleared, MF selected. Stored data
 * and the PIN try counter survive. */
void vcard_reset(vcard *card);

/* Processes one command APDU under the given protocol and writes the
 * answer (data and SW1 SW2) to resp, which holds VCARD_MAX_RESPONSE bytes.
 * Returns the answer's length (always at least 2). */
size_t vcard_process(vcard *card, int protocol, const uint8_t *apdu, size_t len, uint8_t *resp);

#ifdef __cplusplus
}
#endif

#endif /* QUENWICK_VCARD_H */
