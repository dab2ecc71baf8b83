/*
 * How a user-mode host of the Quenwick driver (quenwickd, the pcscd bridge)
 * serves devices on Unix sockets, and how the program talks to them.
 *
 * Socket directory: --dir DIR, else $QUENWICK_DIR, else
 * $XDG_RUNTIME_DIR/quenwick, else /run/quenwick (root). The directory is
 * mode 0700, every socket 0600, and the host checks each peer's credentials
 * (its own user or root; the pcscd bridge: root or its group).
 *
 *   QW_SOCK_CONTROL   the control device "\\.\QuenwickFilt"
 *   reader-<N>.sock   the top of reader N's device stack (N = 0, 1, ...;
 *                     position in the device database), for applications.
 *                     quenwickd gives a reader the lowest free N when it
 *                     is added and keeps it until the reader is removed.
 *   QW_SOCK_DEVICES   the device database and arrival/removal events
 *   QW_SOCK_ADMIN     host administration (add/remove readers and cards)
 *
 * A peer whose credentials are refused gets u32 STATUS_ACCESS_DENIED
 * (0xC0000022) and the connection is closed (on every socket).
 *
 * Device sockets (control and readers): one connection is one handle.
 *   After connect the host sends the create's status: u32 NTSTATUS.
 *   If it is not 0 the host closes the connection.
 *   Request:  u32 op, u32 code, u32 in_len, u32 out_len, in_len bytes
 *             op QW_OP_IOCTL (code = control code), QW_OP_READ (code 0,
 *             in_len 0, out_len = read buffer size) or QW_OP_READ_AHEAD
 *             (as QW_OP_READ).
 *   Reply:    u32 status, u32 information, then `information` bytes
 *             (information <= out_len).
 *   Requests on one connection are served one at a time, in order; a read
 *   may block for as long as the device keeps it pending. Closing the
 *   connection sends cleanup and close to the device.
 *   in_len and out_len above QW_WIRE_MAX_BUFFER are refused: the host
 *   replies STATUS_INVALID_PARAMETER and closes the connection. So is an op
 *   the host does not know (a host older than QW_OP_READ_AHEAD answers that
 *   op this way).
 *
 *   QW_OP_READ_AHEAD lets a client keep several reads in flight without
 *   taking records that belong to a later recording: it is served like
 *   QW_OP_READ until a read on the connection has delivered the end marker
 *   (a record of QW_MARKER_RECORD_BYTES with code MARKER_END_OF_CAPTURE) or
 *   has failed; from then on every QW_OP_READ_AHEAD on that connection is
 *   answered u32 STATUS_CANCELLED (0xC0000120), u32 0 without being issued
 *   to the device. QW_OP_READ is always issued.
 *   A connection whose reads the device batches (IOCTL_MONITOR_BATCH_READS
 *   answered with 4 bytes on it) ends its reads ahead at the read whose last
 *   frame is the end marker. A batched reader normally sends one QW_OP_READ
 *   at a time: each read takes what has gathered.
 *
 * Devices socket: line-oriented UTF-8 text, '\n' ended; fields separated by
 * TAB (fields never contain TAB, CR or LF).
 *   "LIST"  -> one line per present reader, in the database's stable order:
 *              "READER\t<instance id>\t<driver description>\t<manufacturer>\t<service>"
 *              then "END".
 *   "WATCH" -> "OK", then one line per event as it happens:
 *              "ARRIVAL\t<instance id>" or "REMOVAL\t<instance id>".
 *   Anything else -> "ERROR unknown request".
 *
 * Admin socket (quenwickd): one text line per command, answered by "OK",
 * "OK <value>" or "ERROR <text>"; see platform/kernel/host/README.md.
 *
 * All integers are little-endian.
 */
#ifndef QUENWICK_WIRE_H
#define QUENWICK_WIRE_H

#define QW_SOCK_CONTROL    "QuenwickFilt.sock"
#define QW_SOCK_DEVICES    "devices.sock"
#define QW_SOCK_ADMIN      "admin.sock"
#define QW_SOCK_READER_FMT "reader-%u.sock"

#define QW_OP_IOCTL      1u
#define QW_OP_READ       2u
#define QW_OP_READ_AHEAD 3u

#define QW_WIRE_REQUEST_BYTES 16u
#define QW_WIRE_REPLY_BYTES   8u
#define QW_WIRE_MAX_BUFFER    (1u << 20)

#define QW_ENV_DIR "QUENWICK_DIR"

#endif /* QUENWICK_WIRE_H */
