/* Virtual smart card: see vcard.h. */
#include "vcard.h"

#include <string.h>

/* Access conditions for reading and updating a file. ACC_PIN is met while pin_verified is set. */
enum { ACC_ALWAYS = 0, ACC_PIN = 1, ACC_NEVER = 2 };

/* One row of the fixed file table. It holds structure and access rules only; the contents live in
   the vcard and are found through file_data. */
typedef struct vfile {
    uint16_t fid;
    int8_t parent; /* index of the parent DF, -1 for the MF */
    uint8_t is_df;
    uint8_t sfi; /* 0: none */
    uint8_t read_acc, update_acc;
    const uint8_t *aid;
    uint8_t aid_len;
    uint16_t size;
} vfile;

static const uint8_t k_app_aid[] = {0xA0, 0x00, 0x00, 0x09, 0x99, 0x01, 0x01};
static const char k_app_label[] = "ID application";

/* Indexes into k_files, so the order here must match the rows there. current_df, current_ef and
   the parent fields hold these values too. */
enum { F_MF, F_DIR, F_SN, F_APP, F_HOLDER, F_CERT, F_PRIVATE, F_COUNT };

static const vfile k_files[F_COUNT] = {
    /* MF */ {0x3F00, -1, 1, 0, ACC_ALWAYS, ACC_NEVER, NULL, 0, 0},
    /* EF.DIR */ {0x2F00, F_MF, 0, 30, ACC_ALWAYS, ACC_NEVER, NULL, 0, VCARD_EF_DIR_SIZE},
    /* EF.ICCSN */ {0x0002, F_MF, 0, 2, ACC_ALWAYS, ACC_NEVER, NULL, 0, VCARD_EF_SN_SIZE},
    /* DF.ID */ {0x4100, F_MF, 1, 0, ACC_ALWAYS, ACC_NEVER, k_app_aid, sizeof k_app_aid, 0},
    /* holder */ {0x4101, F_APP, 0, 1, ACC_ALWAYS, ACC_PIN, NULL, 0, VCARD_EF_HOLDER_SIZE},
    /* cert */ {0x4102, F_APP, 0, 2, ACC_ALWAYS, ACC_NEVER, NULL, 0, VCARD_EF_CERT_SIZE},
    /* private */ {0x4103, F_APP, 0, 3, ACC_PIN, ACC_PIN, NULL, 0, VCARD_EF_PRIVATE_SIZE},
};

/* SW1 SW2 values */
#define SW_OK                   0x9000u
#define SW_EOF_BEFORE_LE        0x6282u
#define SW_WRONG_LENGTH         0x6700u
#define SW_CHANNEL_UNSUPPORTED  0x6881u
#define SW_SM_UNSUPPORTED       0x6882u
#define SW_CHAINING_UNSUPPORTED 0x6884u
#define SW_INCOMPATIBLE_FILE    0x6981u
#define SW_SECURITY             0x6982u
#define SW_BLOCKED              0x6983u
#define SW_CONDITIONS           0x6985u
#define SW_NO_CURRENT_EF        0x6986u
#define SW_FILE_NOT_FOUND       0x6A82u
#define SW_NOT_ENOUGH_MEMORY    0x6A84u
#define SW_WRONG_P1P2           0x6A86u
#define SW_LC_INCONSISTENT      0x6A87u
#define SW_REF_NOT_FOUND        0x6A88u
#define SW_WRONG_OFFSET         0x6B00u
#define SW_INS_UNSUPPORTED      0x6D00u
#define SW_CLA_UNSUPPORTED      0x6E00u

typedef struct apdu {
    uint8_t cla, ins, p1, p2;
    const uint8_t *data;
    size_t lc;
    size_t le; /* 1..256 when has_le */
    int has_le;
    int p3_zero; /* a 5-byte command whose P3 is 0 */
} apdu;

/* Steps the caller's state and returns a mixed copy of it. Equal seeds give equal sequences. The
   callers keep the low byte, so each output byte costs one step. */
static uint64_t next_random(uint64_t *s)
{
    /* splitmix64 */
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* Returns NULL for the MF and the DF, which have no contents. The binary commands don't meet that
   case, because binary_target yields EFs only. A new EF needs a case here as well as a table row. */
static uint8_t *file_data(vcard *c, int idx)
{
    switch (idx) {
    case F_DIR: return c->ef_dir;
    case F_SN: return c->ef_sn;
    case F_HOLDER: return c->ef_holder;
    case F_CERT: return c->ef_cert;
    case F_PRIVATE: return c->ef_private;
    default: return NULL;
    }
}

/* Writes tag, length and value and returns the bytes used. The length takes one byte in the short
   form, so n must stay below 128. For a two-byte tag the caller writes the first byte itself and
   passes the second as tag. */
static size_t put_tlv(uint8_t *p, uint8_t tag, const void *v, size_t n)
{
    p[0] = tag;
    p[1] = (uint8_t)n;
    memcpy(p + 2, v, n);
    return 2 + n;
}

/* Must run before any other call on the card. It overwrites everything, including updated files
   and the PIN try counter, and the same serial gives the same card again. */
void vcard_init(vcard *c, uint32_t serial)
{
    size_t i, n;
    uint64_t s;
    memset(c, 0, sizeof *c);
    c->serial = serial;
    /* The cast comes before the shift so that the upper bits of the serial are kept. */
    c->rng = 0x5EED0000ull ^ ((uint64_t)serial << 20);
    /* The unused PIN bytes stay FF, because do_verify compares all 8 bytes with the padded form
       sent by the host. The copy below leaves out the string's terminator. */
    memset(c->pin, 0xFF, sizeof c->pin);
    memcpy(c->pin, VCARD_DEFAULT_PIN, sizeof VCARD_DEFAULT_PIN - 1);
    c->pin_tries_left = VCARD_PIN_TRIES;

    /* EF.DIR: one application template, padded with FF. */
    memset(c->ef_dir, 0xFF, sizeof c->ef_dir);
    c->ef_dir[0] = 0x61;
    /* Content starts after the template's tag and length, and the length is filled in last. The
       AID object takes 2 + 7 bytes and the label 2 + 14, so n ends at 27, the length byte is 25
       and 5 of the 32 bytes stay FF. */
    n = 2;
    n += put_tlv(c->ef_dir + n, 0x4F, k_app_aid, sizeof k_app_aid);
    n += put_tlv(c->ef_dir + n, 0x50, k_app_label, sizeof k_app_label - 1);
    c->ef_dir[1] = (uint8_t)(n - 2);

    /* EF.ICCSN: 5A 0A and ten BCD digits of the serial, left padded. */
    c->ef_sn[0] = 0x5A;
    c->ef_sn[1] = 0x0A;
    {
        uint32_t v = serial;
        /* Fills from the last byte backwards, two digits a byte. Serial 1234 gives 34 in byte 11,
           12 in byte 10 and zeros before them. The loop ends with i at 1, so the unsigned counter
           does not wrap. */
        for (i = 11; i >= 2; i--) {
            uint8_t lo = (uint8_t)(v % 10);
            v /= 10;
            uint8_t hi = (uint8_t)(v % 10);
            v /= 10;
            c->ef_sn[i] = (uint8_t)((hi << 4) | lo);
        }
    }

    /* Holder data: name and date of birth, zero padded. */
    n = 0;
    /* 5F is the first byte of the two-byte tags 5F 20 and 5F 2B; put_tlv writes the second. The
       two objects use 12 and 11 of the 64 bytes. */
    c->ef_holder[n++] = 0x5F;
    n += put_tlv(c->ef_holder + n, 0x20, "DOE<<JANE", 9);
    c->ef_holder[n++] = 0x5F;
    n += put_tlv(c->ef_holder + n, 0x2B, "19800101", 8);

    /* Certificate: a DER SEQUENCE header over deterministic content. */
    s = 0xCE47ull ^ serial;
    c->ef_cert[0] = 0x30;
    /* 82 says that two length bytes follow. The content is 600 - 4 = 596 bytes, written as 02 54. */
    c->ef_cert[1] = 0x82;
    c->ef_cert[2] = (uint8_t)((VCARD_EF_CERT_SIZE - 4) >> 8);
    c->ef_cert[3] = (uint8_t)((VCARD_EF_CERT_SIZE - 4) & 0xFF);
    for (i = 4; i < VCARD_EF_CERT_SIZE; i++)
        c->ef_cert[i] = (uint8_t)next_random(&s);

    for (i = 0; i < VCARD_EF_PRIVATE_SIZE; i++)
        c->ef_private[i] = (uint8_t)(0xA0 + i);

    /* Needed even after the memset: a zero current_ef would be the index of the MF, while "none
       selected" is -1. */
    vcard_reset(c);
}

/* Returns 0 and writes nothing if buf is null or too small. The answer takes 23 bytes: the 22 of
   body and the check byte. */
size_t vcard_atr(const vcard *c, uint8_t *buf, size_t cap)
{
    /* T=0 first, T=1 offered (IFSC 254), historical bytes in compact TLV
     * ending in a status indicator, and TCK since T=1 is offered. */
    static const uint8_t body[] = {
        0x3B, 0x9F, 0x96, 0x80, 0x31, 0xFE, 0x45, 0x80, 0x31, 0x80, 0x65,
        0xB0, 0x85, 0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00,
    };
    size_t i, n = sizeof body;
    uint8_t tck = 0;
    (void)c;
    if (buf == NULL || cap < n + 1)
        return 0;
    for (i = 0; i < n; i++) {
        buf[i] = body[i];
        /* The check byte covers everything after the first byte, so a receiver that XORs from the
           second byte through TCK gets 0. */
        if (i > 0)
            tck ^= body[i];
    }
    buf[n] = tck;
    return n + 1;
}

void vcard_reset(vcard *c)
{
    /* Stored files and pin_tries_left are left alone on purpose of the header's contract: a reset
       ends a PIN session but does not give back tries. */
    c->current_df = F_MF;
    c->current_ef = -1;
    c->pin_verified = 0;
    c->pending_len = 0;
}

static size_t sw_only(uint8_t *resp, unsigned sw)
{
    resp[0] = (uint8_t)(sw >> 8);
    resp[1] = (uint8_t)sw;
    return 2;
}

static size_t data_sw(uint8_t *resp, const uint8_t *d, size_t n, unsigned sw)
{
    /* memmove, because GET CHALLENGE and GET RESPONSE build their data in resp and pass it as the
       source. resp needs room for n + 2 bytes. */
    if (n)
        memmove(resp, d, n);
    resp[n] = (uint8_t)(sw >> 8);
    resp[n + 1] = (uint8_t)sw;
    return n + 2;
}

/* Splits a short APDU by its total length. a->data points into b, so b must stay valid while the
   result is used. Returns 0 when the length fits none of the forms. */
static int parse_apdu(const uint8_t *b, size_t len, apdu *a)
{
    memset(a, 0, sizeof *a);
    if (len < 4)
        return 0;
    a->cla = b[0];
    a->ins = b[1];
    a->p1 = b[2];
    a->p2 = b[3];
    if (len == 4)
        return 1;
    /* The fifth byte alone is taken as Le, where 0 means 256. p3_zero remembers that case, since
       do_verify reads the same five bytes as a command without data. */
    if (len == 5) {
        a->has_le = 1;
        a->le = b[4] ? b[4] : 256;
        a->p3_zero = b[4] == 0;
        return 1;
    }
    if (b[4] == 0)
        return 0; /* extended lengths are not supported */
    a->lc = b[4];
    a->data = b + 5;
    /* With Lc = 2, a total of 7 bytes has no Le and 8 bytes has one in the last byte. Another
       total is malformed. */
    if (len == 5 + a->lc)
        return 1;
    if (len == 6 + a->lc) {
        a->has_le = 1;
        a->le = b[len - 1] ? b[len - 1] : 256;
        return 1;
    }
    return 0;
}

/* Looks at direct children only. want_df is 1 for a DF, 0 for an EF and negative for either.
   Returns -1 if there is no match. */
static int find_child(int df, uint16_t fid, int want_df)
{
    int i;
    for (i = 0; i < F_COUNT; i++)
        if (k_files[i].parent == df && k_files[i].fid == fid && (want_df < 0 || (int)k_files[i].is_df == want_df))
            return i;
    return -1;
}

/* Builds the file description and returns its length. Space for tag and length is left first and
   filled last. The longest result in this table is the application DF with 21 bytes, which fits
   the caller's 64 and the one-byte length. */
static size_t build_fcp(int idx, uint8_t *out, uint8_t tmpl)
{
    const vfile *f = &k_files[idx];
    size_t n = 2;
    out[n++] = 0x82;
    out[n++] = 1;
    out[n++] = f->is_df ? 0x38 : 0x01;
    out[n++] = 0x83;
    out[n++] = 2;
    out[n++] = (uint8_t)(f->fid >> 8);
    out[n++] = (uint8_t)f->fid;
    if (!f->is_df) {
        out[n++] = 0x80;
        out[n++] = 2;
        out[n++] = (uint8_t)(f->size >> 8);
        out[n++] = (uint8_t)f->size;
        if (f->sfi) {
            out[n++] = 0x88;
            out[n++] = 1;
            out[n++] = f->sfi;
        }
    }
    if (f->aid_len) {
        out[n++] = 0x84;
        out[n++] = f->aid_len;
        memcpy(out + n, f->aid, f->aid_len);
        n += f->aid_len;
    }
    out[n++] = 0x8A;
    out[n++] = 1;
    out[n++] = 0x05; /* operational, activated */
    out[0] = tmpl;
    out[1] = (uint8_t)(n - 2);
    return n;
}

/* Answer bytes of a command that carried data: T=0 announces them with
 * 61 xx for GET RESPONSE; T=1 returns them when Le asks for them. */
static size_t answer_with_data(vcard *c, int protocol, const apdu *a, const uint8_t *d, size_t n, uint8_t *resp)
{
    if (n == 0)
        return sw_only(resp, SW_OK);
    /* Under T=0 the data is stored even if the command had an Le: 21 bytes are announced as 61 15.
       Under T=1 without Le the data is dropped and only the status goes out. */
    if (protocol == VCARD_PROTOCOL_T0 || !a->has_le) {
        if (protocol != VCARD_PROTOCOL_T0)
            return sw_only(resp, SW_OK);
        memcpy(c->pending, d, n);
        c->pending_len = (uint16_t)n;
        return sw_only(resp, 0x6100u | (n & 0xFF));
    }
    /* T=1 with a short Le: for 21 bytes and Le 16 the answer is 16 bytes with 61 05, and the other
       5 wait for GET RESPONSE. */
    if (n > a->le) {
        memcpy(c->pending, d + a->le, n - a->le);
        c->pending_len = (uint16_t)(n - a->le);
        return data_sw(resp, d, a->le, 0x6100u | ((n - a->le) & 0xFF));
    }
    return data_sw(resp, d, n, SW_OK);
}

/* Finds the target first and changes the selection only once it is known, so a failed SELECT
   leaves the current DF and EF as they were. The PIN state is not touched. */
static size_t do_select(vcard *c, int protocol, const apdu *a, uint8_t *resp)
{
    int target = -1;
    size_t i;
    uint8_t fcp[64];
    unsigned resp_kind = a->p2 & 0x0C;
    /* Bits 0x0C choose the kind of answer. The other P2 bits must be 0, so only the first
       occurrence can be asked for. */
    if ((a->p2 & 0xF3) != 0)
        return sw_only(resp, SW_WRONG_P1P2);
    switch (a->p1) {
    case 0x00:
        if (a->lc == 0) {
            target = F_MF;
        } else if (a->lc != 2) {
            return sw_only(resp, SW_LC_INCONSISTENT);
        } else {
            uint16_t fid = (uint16_t)((a->data[0] << 8) | a->data[1]);
            if (fid == 0x3F00)
                target = F_MF;
            else if ((target = find_child(c->current_df, fid, -1)) < 0) {
                if (k_files[c->current_df].fid == fid)
                    target = c->current_df;
                else if (k_files[c->current_df].parent >= 0 && k_files[k_files[c->current_df].parent].fid == fid)
                    target = k_files[c->current_df].parent;
            }
        }
        break;
    case 0x01:
    case 0x02:
        if (a->lc != 2)
            return sw_only(resp, SW_LC_INCONSISTENT);
        target = find_child(c->current_df, (uint16_t)((a->data[0] << 8) | a->data[1]), a->p1 == 0x01 ? 1 : 0);
        break;
    case 0x03:
        if (a->lc != 0)
            return sw_only(resp, SW_LC_INCONSISTENT);
        /* For the MF this is -1, which ends as file not found. */
        target = k_files[c->current_df].parent;
        break;
    case 0x04:
        if (a->lc == 0 || a->lc > 16)
            return sw_only(resp, SW_LC_INCONSISTENT);
        for (i = 0; i < F_COUNT; i++)
            if (k_files[i].is_df && k_files[i].aid_len >= a->lc && memcmp(k_files[i].aid, a->data, a->lc) == 0) {
                target = (int)i;
                break;
            }
        break;
    case 0x08:
    case 0x09: {
        int df = a->p1 == 0x08 ? F_MF : c->current_df;
        if (a->lc == 0 || (a->lc & 1))
            return sw_only(resp, SW_LC_INCONSISTENT);
        target = df;
        /* Walks one file id per step. With P1 = 08, the path 3F00 4100 4103 skips the MF, enters
           the application and ends at the private EF. An EF before the end of the path makes the
           search fail. */
        for (i = 0; i < a->lc && target >= 0; i += 2) {
            uint16_t fid = (uint16_t)((a->data[i] << 8) | a->data[i + 1]);
            if (i == 0 && a->p1 == 0x08 && fid == 0x3F00)
                continue; /* a path may start with the MF itself */
            if (!k_files[target].is_df)
                target = -1;
            else
                target = find_child(target, fid, -1);
        }
        break;
    }
    default: return sw_only(resp, SW_WRONG_P1P2);
    }
    if (target < 0)
        return sw_only(resp, SW_FILE_NOT_FOUND);
    if (k_files[target].is_df) {
        /* A DF selection drops the current EF; an EF selection also makes the parent its current
           DF. */
        c->current_df = target;
        c->current_ef = -1;
    } else {
        c->current_df = k_files[target].parent;
        c->current_ef = target;
    }
    if (resp_kind == 0x0C)
        return sw_only(resp, SW_OK);
    return answer_with_data(c, protocol, a, fcp,
                            build_fcp(target, fcp,
                                      resp_kind == 0x04   ? 0x62
                                      : resp_kind == 0x08 ? 0x64
                                                          : 0x6F),
                            resp);
}

/* The EF a READ/UPDATE BINARY addresses, and its offset; 0 or a status word. */
static unsigned binary_target(vcard *c, const apdu *a, int *idx, size_t *offset)
{
    if (a->p1 & 0x80) {
        int i;
        /* Bit 0x80 of P1 means that its low five bits are a short identifier and P2 is the offset,
           at most 255. The search covers the current DF only: SFI 2 is the serial number under the
           MF and the certificate under the application. SFI 0 means none and does not match. */
        uint8_t sfi = a->p1 & 0x1F;
        if (a->p1 & 0x60)
            return SW_WRONG_P1P2;
        for (i = 0; i < F_COUNT; i++)
            if (k_files[i].parent == c->current_df && !k_files[i].is_df && k_files[i].sfi == sfi && sfi != 0)
                break;
        if (i == F_COUNT)
            return SW_FILE_NOT_FOUND;
        /* The EF becomes the current one, also for later commands that give only an offset, and
           before the caller checks access. */
        c->current_ef = i;
        *offset = a->p2;
    } else {
        /* Without bit 0x80, P1 and P2 form a 15-bit offset: 01 2C is 300. */
        if (c->current_ef < 0)
            return SW_NO_CURRENT_EF;
        *offset = ((size_t)(a->p1 & 0x7F) << 8) | a->p2;
    }
    *idx = c->current_ef;
    return 0;
}

static size_t do_read_binary(vcard *c, int protocol, const apdu *a, uint8_t *resp)
{
    int idx;
    size_t offset, avail;
    unsigned sw;
    if (!a->has_le || a->lc)
        return sw_only(resp, SW_WRONG_LENGTH);
    sw = binary_target(c, a, &idx, &offset);
    if (sw)
        return sw_only(resp, sw);
    if (k_files[idx].read_acc == ACC_NEVER || (k_files[idx].read_acc == ACC_PIN && !c->pin_verified))
        return sw_only(resp, SW_SECURITY);
    /* Also keeps the subtraction below from wrapping. */
    if (offset >= k_files[idx].size)
        return sw_only(resp, SW_WRONG_OFFSET);
    avail = k_files[idx].size - offset;
    /* Fewer bytes than Le: for the certificate at offset 512, 88 remain. With Le 256, T=0 answers
       6C 58 without data so that the host repeats with that Le, while T=1 returns the 88 bytes
       with 62 82. */
    if (a->le <= avail)
        return data_sw(resp, file_data(c, idx) + offset, a->le, SW_OK);
    if (protocol == VCARD_PROTOCOL_T0)
        return sw_only(resp, 0x6C00u | (avail & 0xFF));
    return data_sw(resp, file_data(c, idx) + offset, avail, SW_EOF_BEFORE_LE);
}

static size_t do_update_binary(vcard *c, const apdu *a, uint8_t *resp)
{
    int idx;
    size_t offset;
    unsigned sw;
    if (a->lc == 0 || a->has_le)
        return sw_only(resp, SW_WRONG_LENGTH);
    sw = binary_target(c, a, &idx, &offset);
    if (sw)
        return sw_only(resp, sw);
    if (k_files[idx].update_acc == ACC_NEVER || (k_files[idx].update_acc == ACC_PIN && !c->pin_verified))
        return sw_only(resp, SW_SECURITY);
    if (offset >= k_files[idx].size)
        return sw_only(resp, SW_WRONG_OFFSET);
    /* A write that would pass the end of the file is refused as a whole, so nothing is changed in
       part. */
    if (a->lc > k_files[idx].size - offset)
        return sw_only(resp, SW_NOT_ENOUGH_MEMORY);
    memcpy(file_data(c, idx) + offset, a->data, a->lc);
    return sw_only(resp, SW_OK);
}

static size_t do_get_challenge(vcard *c, const apdu *a, uint8_t *resp)
{
    size_t i;
    if (a->p1 || a->p2)
        return sw_only(resp, SW_WRONG_P1P2);
    if (!a->has_le || a->lc)
        return sw_only(resp, SW_WRONG_LENGTH);
    for (i = 0; i < a->le; i++)
        resp[i] = (uint8_t)next_random(&c->rng);
    return data_sw(resp, resp, a->le, SW_OK);
}

static size_t do_verify(vcard *c, const apdu *a, uint8_t *resp)
{
    /* An empty VERIFY asks for the state and costs no try. The five-byte form with P3 = 0 counts
       as empty too, although the parser stored it as Le = 256. */
    int no_data = a->lc == 0 && (!a->has_le || a->p3_zero);
    if (a->p1 != 0)
        return sw_only(resp, SW_WRONG_P1P2);
    if (a->p2 != 0x81)
        return sw_only(resp, SW_REF_NOT_FOUND);
    if (no_data) {
        if (c->pin_tries_left == 0)
            return sw_only(resp, SW_BLOCKED);
        if (c->pin_verified)
            return sw_only(resp, SW_OK);
        return sw_only(resp, 0x63C0u | c->pin_tries_left);
    }
    if (a->lc != sizeof c->pin || a->has_le)
        return sw_only(resp, SW_WRONG_LENGTH);
    /* Tested before the comparison, so a blocked card refuses the right PIN as well and the
       counter cannot go below 0. */
    if (c->pin_tries_left == 0)
        return sw_only(resp, SW_BLOCKED);
    if (memcmp(a->data, c->pin, sizeof c->pin) == 0) {
        c->pin_tries_left = VCARD_PIN_TRIES;
        c->pin_verified = 1;
        return sw_only(resp, SW_OK);
    }
    /* A wrong PIN also ends an earlier verification. From 3 tries the answers are 63 C2, 63 C1 and
       63 C0, and after that 69 83. */
    c->pin_tries_left--;
    c->pin_verified = 0;
    return sw_only(resp, 0x63C0u | c->pin_tries_left);
}

static size_t do_get_response(vcard *c, int protocol, const apdu *a, uint8_t *resp)
{
    size_t n, rest;
    if (a->p1 || a->p2)
        return sw_only(resp, SW_WRONG_P1P2);
    if (!a->has_le || a->lc)
        return sw_only(resp, SW_WRONG_LENGTH);
    if (c->pending_len == 0)
        return sw_only(resp, SW_CONDITIONS);
    /* Under T=0 a too large Le gets the right length back: 21 bytes waiting and Le 32 give 6C 15.
       The bytes stay for the repeated command. Le 256, sent as 0, means whatever is there. */
    if (a->le > c->pending_len && protocol == VCARD_PROTOCOL_T0 && a->le != 256)
        return sw_only(resp, 0x6C00u | (c->pending_len & 0xFF));
    n = a->le < c->pending_len ? a->le : c->pending_len;
    rest = c->pending_len - n;
    /* Hands out the first part, then moves the rest to the front. This can be repeated until
       nothing waits and the status is 90 00. */
    memcpy(resp, c->pending, n);
    memmove(c->pending, c->pending + n, rest);
    c->pending_len = (uint16_t)rest;
    return data_sw(resp, resp, n, rest ? 0x6100u | (rest & 0xFF) : SW_OK);
}

size_t vcard_process(vcard *c, int protocol, const uint8_t *b, size_t len, uint8_t *resp)
{
    apdu a;
    if (b == NULL || !parse_apdu(b, len, &a)) {
        c->pending_len = 0;
        return sw_only(resp, SW_WRONG_LENGTH);
    }
    /* Waiting bytes belong to the command just before, so another instruction drops them, even if
       it is refused below. */
    if (a.ins != 0xC0)
        c->pending_len = 0;
    /* Only class 00 gets through. The tests run from the high bits down, so a class with several
       unsupported bits gets the first status word that applies: 1C reports chaining and not secure
       messaging. */
    if (a.cla & 0xE0)
        return sw_only(resp, SW_CLA_UNSUPPORTED);
    if (a.cla & 0x10)
        return sw_only(resp, SW_CHAINING_UNSUPPORTED);
    if (a.cla & 0x0C)
        return sw_only(resp, SW_SM_UNSUPPORTED);
    if (a.cla & 0x03)
        return sw_only(resp, SW_CHANNEL_UNSUPPORTED);
    switch (a.ins) {
    case 0xA4: return do_select(c, protocol, &a, resp);
    case 0xB0: return do_read_binary(c, protocol, &a, resp);
    case 0xD6: return do_update_binary(c, &a, resp);
    case 0x84: return do_get_challenge(c, &a, resp);
    case 0x20: return do_verify(c, &a, resp);
    case 0xC0: return do_get_response(c, protocol, &a, resp);
    default: return sw_only(resp, SW_INS_UNSUPPORTED);
    }
}
