/*
 * Quenwick control protocol: shared by the capture driver and by Varnolt.
 *
 * Everything that crosses the boundary between the two lives here: the
 * control device's names, the seven control requests, the two marker codes,
 * the version text and the layout of a capture record. Usable from C11 and
 * C++. Records are built and parsed byte by byte (little-endian), never by
 * casting structs onto buffers.
 */
#ifndef QUENWICK_PROTOCOL_H
#define QUENWICK_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- control device names ------------------------------------------------ */

#define QW_DEVICE_NAME_A  "\\Device\\QuenwickFilt"
#define QW_SYMLINK_NAME_A "\\DosDevices\\QuenwickFilt"
#define QW_OPEN_PATH_A    "\\\\.\\QuenwickFilt"
#define QW_DEVICE_NAME_W  L"\\Device\\QuenwickFilt"
#define QW_SYMLINK_NAME_W L"\\DosDevices\\QuenwickFilt"
#define QW_OPEN_PATH_W    L"\\\\.\\QuenwickFilt"

/* Device type of the control device (FILE_DEVICE_UNKNOWN). */
#define QW_DEVICE_TYPE 0x22u

/* Access mask with which the program opens the control device
 * (FILE_READ_DATA | FILE_WRITE_DATA). */
#define QW_OPEN_ACCESS 3u

/* CTL_CODE(type, function, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define QW_CTL_CODE(type, fn) ((uint32_t)(((uint32_t)(type) << 16) | ((uint32_t)(fn) << 2)))

/* ---- control codes --------------------------------------------------------- */

#define IOCTL_MONITOR_REGISTER_READER 0x00222004u /* function 0x801 */
#define IOCTL_MONITOR_START           0x00222008u /* function 0x802 */
#define IOCTL_MONITOR_STOP            0x0022200Cu /* function 0x803 */
#define IOCTL_MONITOR_VENDOR_NAME     0x00222010u /* function 0x804 */
#define IOCTL_MONITOR_IFD_TYPE        0x00222014u /* function 0x805 */
#define IOCTL_MONITOR_DEVICE_UNIT     0x00222018u /* function 0x806 */
#define IOCTL_MONITOR_VERSION         0x002223FCu /* function 0x8FF */

/* Timing: no input, a 4-byte result word (0). Switches timing on for the
 * readers registered now, until the next stop: their records carry a time
 * block after the status word. A driver that does not know the code
 * completes it with success and no output, so the program knows timing is
 * there only when 4 bytes come back. */
#define IOCTL_MONITOR_TIMING 0x0022201Cu /* function 0x807 */

/* Owned start: as IOCTL_MONITOR_START (no input, a 4-byte result word),
 * and the capture then belongs to the handle that sent it. The cleanup of
 * that handle (its program ended, or died) switches capture off as a stop
 * does, without an end marker, and drops the records queued for it. A
 * driver that does not know the code completes it with success and no
 * output: the program then sends IOCTL_MONITOR_START.
 *
 * Every start (owned or not) drops the records still queued, and no record
 * of a request that passed down before it is queued after it. */
#define IOCTL_MONITOR_START_OWNED 0x00222020u /* function 0x808 */

/* Batched reads: no input, a 4-byte result word (0). From then on every
 * read of the handle that sent it returns as many whole records as fit in
 * its buffer, each as a frame: a 32-bit little-endian length L, then the L
 * bytes a single read would have returned for that record (a record too
 * long for the buffer comes alone, shortened as a single read shortens
 * it). The read's byte count is the sum of the frames; an end marker is the
 * last frame of its read. A driver that does not know the code completes it
 * with success and no output: its reads then return one record each, as
 * before. */
#define IOCTL_MONITOR_BATCH_READS 0x00222024u /* function 0x809 */
#define QW_BATCH_FRAME_BYTES      4u
/* The read buffer of a batched reader. */
#define QW_BATCH_READ_BUFFER_BYTES (64u * 1024u)

/* Reader attributes asked for by the three attribute requests. */
#define QW_ATTR_VENDOR_NAME     0x00010100u
#define QW_ATTR_VENDOR_IFD_TYPE 0x00010101u
#define QW_ATTR_DEVICE_UNIT     0x7FFF0001u

/* ---- requests of the smart card reader driver interface ------------------------
 * CTL_CODE(FILE_DEVICE_SMARTCARD = 0x31, function, METHOD_BUFFERED,
 * FILE_ANY_ACCESS) = 0x00310000 | function << 2. The one home of these codes:
 * the driver, the hosts, the virtual reader and the program all use them.
 * The filter itself sends the get-attribute request to ask for attributes. */
#define QW_IOCTL_SMARTCARD_POWER               0x00310004u /* function 1 */
#define QW_IOCTL_SMARTCARD_GET_ATTRIBUTE       0x00310008u /* function 2 */
#define QW_IOCTL_SMARTCARD_SET_ATTRIBUTE       0x0031000Cu /* function 3 */
#define QW_IOCTL_SMARTCARD_CONFISCATE          0x00310010u /* function 4 */
#define QW_IOCTL_SMARTCARD_TRANSMIT            0x00310014u /* function 5 */
#define QW_IOCTL_SMARTCARD_EJECT               0x00310018u /* function 6 */
#define QW_IOCTL_SMARTCARD_SWALLOW             0x0031001Cu /* function 7 */
#define QW_IOCTL_SMARTCARD_READ                0x00310020u /* function 8, obsolete */
#define QW_IOCTL_SMARTCARD_WRITE               0x00310024u /* function 9, obsolete */
#define QW_IOCTL_SMARTCARD_IS_PRESENT          0x00310028u /* function 10 */
#define QW_IOCTL_SMARTCARD_IS_ABSENT           0x0031002Cu /* function 11 */
#define QW_IOCTL_SMARTCARD_SET_PROTOCOL        0x00310030u /* function 12 */
#define QW_IOCTL_SMARTCARD_GET_STATE           0x00310038u /* function 14 */
#define QW_IOCTL_SMARTCARD_GET_LAST_ERROR      0x0031003Cu /* function 15 */
#define QW_IOCTL_SMARTCARD_GET_PERF_CNTR       0x00310040u /* function 16 */
#define QW_IOCTL_SMARTCARD_VENDOR_IFD_EXCHANGE 0x00312000u /* function 2048 */
#define QW_IOCTL_SMARTCARD_GET_FEATURE_REQUEST 0x00313520u /* function 3400 */

/* The driver asks the reader driver for at most this many attribute bytes. */
#define QW_ATTR_MAX_BYTES 36u

/* ---- result words ------------------------------------------------------------ */

#define QW_RESULT_DONE       0u
#define QW_RESULT_NO_READER  5u /* registration: no match; start: empty list */
#define QW_RESULT_WORD_BYTES 4u

/* ---- markers ------------------------------------------------------------------ */

#define MARKER_END_OF_CAPTURE 0x00310050u /* reader id 0xFFFFFFFF */
#define MARKER_READER_CLOSED  0x00310054u /* reader id of the closed reader */
#define QW_NO_READER_ID       0xFFFFFFFFu

/* ---- version ------------------------------------------------------------------ */

#define QW_VERSION_TEXT_A "1.5.0.0"
#define QW_VERSION_TEXT_W L"1.5.0.0"
/* UTF-16LE with terminator: 8 code units. */
#define QW_VERSION_BYTES 16u

/* ---- the buffer sizes the program uses ----------------------------------------- */

#define QW_VERSION_OUT_BYTES  520u
#define QW_DESCRIBE_OUT_BYTES 260u
#define QW_READ_BUFFER_BYTES  1024u

/* The device instance interface class of smart card readers, as it ends a
 * reader's interface link. */
#define QW_READER_CLASS_TEXT_A "#{50DD5230-BA8A-11D1-BF5D-0000F805F530}"
#define QW_READER_CLASS_TEXT_W L"#{50DD5230-BA8A-11D1-BF5D-0000F805F530}"

/* ---- capture record -------------------------------------------------------------
 *
 *  0        4  code
 *  4        4  reader id
 *  8        4  N, input length
 *  12       N  input bytes
 *  12+N     4  M, output length
 *  16+N     M  output bytes
 *  16+N+M   4  status
 */
#define QW_RECORD_FIXED_BYTES  20u
#define QW_MARKER_RECORD_BYTES 20u

static inline uint32_t qw_get_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void qw_put_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v & 0xFFu);
    p[1] = (uint8_t)((v >> 8) & 0xFFu);
    p[2] = (uint8_t)((v >> 16) & 0xFFu);
    p[3] = (uint8_t)((v >> 24) & 0xFFu);
}

/* Length of a record with N input and M output bytes; 0 when it would not
 * fit in 32 bits. */
static inline size_t qw_record_size(uint32_t n, uint32_t m)
{
    uint64_t total = (uint64_t)QW_RECORD_FIXED_BYTES + n + m;
    if (total > 0xFFFFFFFFu)
        return 0;
    return (size_t)total;
}

/* Writes a record into buf (of capacity cap). Returns the record length, or 0
 * when it does not fit. in/out may be NULL when their length is 0. */
static inline size_t qw_build_record(uint8_t *buf, size_t cap, uint32_t code, uint32_t reader_id, const uint8_t *in,
                                     uint32_t n, const uint8_t *out, uint32_t m, uint32_t status)
{
    size_t total = qw_record_size(n, m);
    size_t i;
    if (total == 0 || buf == NULL || cap < total)
        return 0;
    if ((n && in == NULL) || (m && out == NULL))
        return 0;
    qw_put_u32(buf + 0, code);
    qw_put_u32(buf + 4, reader_id);
    qw_put_u32(buf + 8, n);
    for (i = 0; i < n; i++)
        buf[12 + i] = in[i];
    qw_put_u32(buf + 12 + n, m);
    for (i = 0; i < m; i++)
        buf[16 + n + i] = out[i];
    qw_put_u32(buf + 16 + n + m, status);
    return total;
}

/* A parsed view of a record; in/out point into the parsed buffer. */
typedef struct qw_record_view {
    uint32_t code;
    uint32_t reader_id;
    uint32_t in_len;
    const uint8_t *in;
    uint32_t out_len;
    const uint8_t *out;
    uint32_t status;
} qw_record_view;

enum {
    QW_PARSE_OK = 0,
    QW_PARSE_SHORT = 1,   /* the fixed fields or a data block run past the end */
    QW_PARSE_TRAILING = 2 /* well formed but followed by extra bytes */
};

/* Parses a record of len bytes without reading past its end. On QW_PARSE_OK
 * and QW_PARSE_TRAILING every field of *v is set. */
static inline int qw_parse_record(const uint8_t *buf, size_t len, qw_record_view *v)
{
    uint32_t n, m;
    if (buf == NULL || v == NULL || len < QW_RECORD_FIXED_BYTES)
        return QW_PARSE_SHORT;
    n = qw_get_u32(buf + 8);
    if ((uint64_t)n > (uint64_t)len - QW_RECORD_FIXED_BYTES)
        return QW_PARSE_SHORT;
    m = qw_get_u32(buf + 12 + n);
    if ((uint64_t)m > (uint64_t)len - QW_RECORD_FIXED_BYTES - n)
        return QW_PARSE_SHORT;
    v->code = qw_get_u32(buf + 0);
    v->reader_id = qw_get_u32(buf + 4);
    v->in_len = n;
    v->in = n ? buf + 12 : NULL;
    v->out_len = m;
    v->out = m ? buf + 16 + n : NULL;
    v->status = qw_get_u32(buf + 16 + n + m);
    return ((size_t)QW_RECORD_FIXED_BYTES + n + m == len) ? QW_PARSE_OK : QW_PARSE_TRAILING;
}

/* ---- time block ------------------------------------------------------------------
 *
 * With timing on, the record of a smart card request carries 16 more bytes
 * right after its status word (markers carry none):
 *
 *  20+N+M    8  completion time: 100 ns units since 1601-01-01 UTC, the
 *               precise system time when the request completed
 *  28+N+M    8  duration: 100 ns units from the moment the request passed
 *               down to its completion (a monotonic clock)
 *
 * Both 64-bit little-endian. A parser that knows only the fixed fields
 * finds a well-formed record followed by trailing bytes.
 */
#define QW_TIME_BLOCK_BYTES         16u
#define QW_TIMED_RECORD_FIXED_BYTES (QW_RECORD_FIXED_BYTES + QW_TIME_BLOCK_BYTES)

/* 100 ns units between 1601-01-01 and 1970-01-01 (UTC). */
#define QW_FILETIME_UNIX_EPOCH 116444736000000000ull

static inline uint64_t qw_get_u64(const uint8_t *p)
{
    return (uint64_t)qw_get_u32(p) | ((uint64_t)qw_get_u32(p + 4) << 32);
}

static inline void qw_put_u64(uint8_t *p, uint64_t v)
{
    qw_put_u32(p, (uint32_t)(v & 0xFFFFFFFFu));
    qw_put_u32(p + 4, (uint32_t)(v >> 32));
}

/* Writes the time block at p (16 bytes). */
static inline void qw_put_time_block(uint8_t *p, uint64_t completion, uint64_t duration)
{
    qw_put_u64(p, completion);
    qw_put_u64(p + 8, duration);
}

/* Writes a record followed by its time block: 36 + N + M bytes. Returns the
 * length, or 0 when it does not fit (same rules as qw_build_record). */
static inline size_t qw_build_timed_record(uint8_t *buf, size_t cap, uint32_t code, uint32_t reader_id,
                                           const uint8_t *in, uint32_t n, const uint8_t *out, uint32_t m,
                                           uint32_t status, uint64_t completion, uint64_t duration)
{
    size_t total = qw_record_size(n, m);
    if (total == 0 || total > (size_t)0xFFFFFFFFu - QW_TIME_BLOCK_BYTES || cap < total + QW_TIME_BLOCK_BYTES)
        return 0;
    if (qw_build_record(buf, cap, code, reader_id, in, n, out, m, status) != total)
        return 0;
    qw_put_time_block(buf + total, completion, duration);
    return total + QW_TIME_BLOCK_BYTES;
}

/* The time block of a record of len bytes that qw_parse_record has parsed
 * into *v: 1 with *completion and *duration set when at least 16 bytes
 * follow the status word, else 0 (the record carries no timing). Markers
 * never carry one. */
static inline int qw_parse_time_block(const uint8_t *buf, size_t len, const qw_record_view *v, uint64_t *completion,
                                      uint64_t *duration)
{
    uint64_t at;
    if (buf == NULL || v == NULL)
        return 0;
    if (v->code == MARKER_END_OF_CAPTURE || v->code == MARKER_READER_CLOSED)
        return 0;
    at = (uint64_t)QW_RECORD_FIXED_BYTES + v->in_len + v->out_len;
    if (at > len || (uint64_t)len - at < QW_TIME_BLOCK_BYTES)
        return 0;
    if (completion)
        *completion = qw_get_u64(buf + at);
    if (duration)
        *duration = qw_get_u64(buf + at + 8);
    return 1;
}

/* The next frame of a batched read of len bytes, from *at: 1 with *record
 * and *record_len set and *at moved past it; 0 at the end; -1 when the
 * frame runs past the end (nothing is read past it). */
static inline int qw_next_batch_record(const uint8_t *buf, size_t len, size_t *at, const uint8_t **record,
                                       uint32_t *record_len)
{
    uint32_t n;
    if (buf == NULL || at == NULL || *at >= len)
        return 0;
    if (len - *at < QW_BATCH_FRAME_BYTES)
        return -1;
    n = qw_get_u32(buf + *at);
    if ((uint64_t)n > (uint64_t)(len - *at - QW_BATCH_FRAME_BYTES))
        return -1;
    if (record)
        *record = buf + *at + QW_BATCH_FRAME_BYTES;
    if (record_len)
        *record_len = n;
    *at += QW_BATCH_FRAME_BYTES + (size_t)n;
    return 1;
}

/* Builds a reader registration block for an instance identifier of L UTF-16
 * code units (without terminator): 2L bytes of text, a 16-bit zero, the id.
 * Returns 2L + 6, or 0 when it does not fit. */
static inline size_t qw_build_registration(uint8_t *buf, size_t cap, const uint16_t *id16, size_t units,
                                           uint32_t reader_id)
{
    size_t i, total;
    if (units > (SIZE_MAX - 6) / 2)
        return 0;
    total = 2 * units + 6;
    if (buf == NULL || cap < total || (units && id16 == NULL))
        return 0;
    for (i = 0; i < units; i++) {
        buf[2 * i] = (uint8_t)(id16[i] & 0xFFu);
        buf[2 * i + 1] = (uint8_t)(id16[i] >> 8);
    }
    buf[2 * units] = 0;
    buf[2 * units + 1] = 0;
    qw_put_u32(buf + 2 * units + 2, reader_id);
    return total;
}

#ifdef __cplusplus
}
#endif

#endif /* QUENWICK_PROTOCOL_H */
