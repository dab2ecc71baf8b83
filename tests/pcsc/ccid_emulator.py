#!/usr/bin/python3
"""A serial CCID smart card reader on a pseudo-terminal, for tests.

The far end of the pty behaves as a one-slot serial CCID reader: every
message travels in a frame of its own,

    SYNC (03)  CTRL (06 = ACK, 15 = NAK)  CCID message  LRC

where the CCID message is the 10-byte header and data of the USB CCID class
(PC_to_RDR_* from the host, RDR_to_PC_* back) and LRC is the XOR of every
byte before it. A frame whose LRC is wrong is answered with a NAK frame
(03 15 LRC); a NAK from the host asks for the last answer again. The line
echoes every byte the host sends (a half-duplex line: the driver reads its
own frame back before the answer). The host's request for card movement
notices (escape 01 01 01) is granted, but none is sent: the host learns of
a removal or insertion from the slot status it polls (GetSlotStatus).

The slot holds an ISO/IEC 7816-4 test card (T=0, answered at TPDU or APDU
level): a master file 3F00 with two transparent files, SELECT, READ BINARY,
UPDATE BINARY, GET CHALLENGE (a fixed sequence from every power-on, so that
two runs give the same answers), VERIFY, GET RESPONSE.

The card is taken out and put back through commands on standard input, one
per line: "remove", "insert", "quit" (end of input also ends). The first line
on standard output is "pty PATH"; then "ok COMMAND" follows every command
done. With --log FILE every message in and out is written there.

Run it as the reader.conf.d entry's DEVICENAME (PATH:GemPCTwin) for
pcscd's serial CCID driver.
"""
import argparse
import os
import select
import sys
import termios
import tty

SYNC, ACK, NAK = 0x03, 0x06, 0x15

# PC_to_RDR message types and their RDR_to_PC answers (USB CCID class)
PC_SET_PARAMETERS = 0x61
PC_ICC_POWER_ON = 0x62
PC_ICC_POWER_OFF = 0x63
PC_GET_SLOT_STATUS = 0x65
PC_SECURE = 0x69
PC_T0_APDU = 0x6A
PC_ESCAPE = 0x6B
PC_GET_PARAMETERS = 0x6C
PC_RESET_PARAMETERS = 0x6D
PC_ICC_CLOCK = 0x6E
PC_XFR_BLOCK = 0x6F
PC_MECHANICAL = 0x71
PC_ABORT = 0x72
PC_SET_DATA_RATE = 0x73
RDR_DATA_BLOCK = 0x80
RDR_SLOT_STATUS = 0x81
RDR_PARAMETERS = 0x82
RDR_ESCAPE = 0x83
RDR_DATA_RATE = 0x84

# bmICCStatus, bmCommandStatus and bError values
ICC_ACTIVE, ICC_INACTIVE, ICC_ABSENT = 0, 1, 2
CMD_FAILED = 0x40
ERR_CMD_NOT_SUPPORTED = 0x00
ERR_BAD_SLOT = 0x05
ERR_ICC_MUTE = 0xFE
ERR_CMD_SLOT_BUSY = 0xE0

# T=0 only (no interface bytes), historical bytes "QW TEST"
ATR = bytes.fromhex('3B07') + b'QW TEST'
FIRMWARE = b'QW serial CCID 1.0'
# bmFindexDindex, bmTCCKST0, bGuardTimeT0, bWaitingIntegerT0, bClockStop
T0_PARAMS = bytes([0x11, 0x00, 0x00, 0x0A, 0x00])


def lrc(data):
    x = 0
    for b in data:
        x ^= b
    return x


def frame(ctrl, msg=b''):
    body = bytes([SYNC, ctrl]) + msg
    return body + bytes([lrc(body)])


class Card:
    """An ISO/IEC 7816-4 card with a small file system."""

    FILES = {0x0101: bytearray(b'Quenwick serial CCID test card\x00\x01\x02\x03'),
             0x2F00: bytearray(bytes(range(64)))}
    PIN = b'1234'

    def __init__(self):
        self.files = {k: bytearray(v) for k, v in self.FILES.items()}
        self.reset()

    def reset(self):
        self.current = None  # selected EF
        self.challenge = 0
        self.pending = b''  # answer for GET RESPONSE
        self.tries = 3

    def next_challenge(self, n):
        out = bytearray()
        for _ in range(n):
            self.challenge = (self.challenge * 1103515245 + 12345) & 0x7FFFFFFF
            out.append((self.challenge >> 16) & 0xFF)
        return bytes(out)

    def command(self, apdu):
        """Answers a command TPDU or APDU (data and SW)."""
        if len(apdu) < 4:
            return b'\x67\x00'
        cla, ins, p1, p2 = apdu[:4]
        body = apdu[4:]
        lc, data, le = 0, b'', None
        if len(body) == 1:
            le = body[0] or 256
        elif len(body) > 1:
            lc = body[0]
            data = body[1:1 + lc]
            if len(body) == 1 + lc:
                pass
            elif len(body) == 2 + lc:
                le = body[-1] or 256
            else:
                return b'\x67\x00'
        if cla & 0x80:
            return b'\x6E\x00'
        if ins != 0xC0:
            self.pending = b''
        if ins == 0xA4:  # SELECT by file identifier
            if p1 == 0x04:  # by name: the card has no applications
                return b'\x6A\x82'
            if p1 not in (0x00, 0x02):
                return b'\x6A\x86'
            if len(data) != 2:
                return b'\x67\x00'
            fid = (data[0] << 8) | data[1]
            if fid == 0x3F00:
                self.current = None
                fci = bytes.fromhex('6F0783023F00820138')
            elif fid in self.files:
                self.current = fid
                size = len(self.files[fid])
                fci = bytes([0x6F, 0x0A, 0x83, 0x02, fid >> 8, fid & 0xFF, 0x82, 0x01, 0x01,
                             0x80, 0x01, size])
            else:
                return b'\x6A\x82'
            if p2 & 0x0C == 0x0C:
                return b'\x90\x00'
            return self.answer(fci, le, bool(data))
        if ins == 0xB0:  # READ BINARY
            if self.current is None:
                return b'\x69\x86'
            off = (p1 << 8) | p2
            content = self.files[self.current]
            if off > len(content):
                return b'\x6B\x00'
            want = le if le is not None else 256
            part = bytes(content[off:off + want])
            if le is not None and len(part) < le:
                return bytes(part) + b'\x62\x82'
            return part + b'\x90\x00'
        if ins == 0xD6:  # UPDATE BINARY
            if self.current is None:
                return b'\x69\x86'
            off = (p1 << 8) | p2
            content = self.files[self.current]
            if off + len(data) > len(content):
                return b'\x6B\x00'
            content[off:off + len(data)] = data
            return b'\x90\x00'
        if ins == 0x84:  # GET CHALLENGE
            if le is None or le > 32:
                return b'\x67\x00'
            return self.next_challenge(le) + b'\x90\x00'
        if ins == 0x20:  # VERIFY
            if p2 != 0x01:
                return b'\x6A\x88'
            if not data:
                return bytes([0x63, 0xC0 | self.tries])
            if self.tries == 0:
                return b'\x69\x83'
            if data == self.PIN:
                self.tries = 3
                return b'\x90\x00'
            self.tries -= 1
            return bytes([0x63, 0xC0 | self.tries])
        if ins == 0xC0:  # GET RESPONSE (after 61xx)
            if not self.pending:
                return b'\x69\x85'
            out, self.pending = self.pending[:le or 256], self.pending[le or 256:]
            if self.pending:
                return out + bytes([0x61, min(len(self.pending), 255)])
            return out + b'\x90\x00'
        return b'\x6D\x00'

    def answer(self, data, le, had_data):
        """Response data of a command that also sent data goes through GET
        RESPONSE (T=0 case 4); otherwise it is returned at once."""
        if had_data and le is None:
            self.pending = data
            return bytes([0x61, len(data)])
        return data[:le] + b'\x90\x00' if le else data + b'\x90\x00'


class Reader:
    def __init__(self, log=None):
        self.card_in = True
        self.powered = False
        self.card = Card()
        self.params = T0_PARAMS
        self.log = log
        self.last = b''
        self.notify = False

    def note(self, text):
        if self.log:
            self.log.write(text + '\n')
            self.log.flush()

    def icc_status(self):
        if not self.card_in:
            return ICC_ABSENT
        return ICC_ACTIVE if self.powered else ICC_INACTIVE

    def reply(self, mtype, slot, seq, data=b'', failed=False, error=0, third=0):
        status = self.icc_status() | (CMD_FAILED if failed else 0)
        return (bytes([mtype]) + len(data).to_bytes(4, 'little') +
                bytes([slot, seq, status, error if failed else 0, third]) + data)

    def handle(self, msg):
        """Answers one PC_to_RDR message."""
        if len(msg) < 10:
            return None
        mtype = msg[0]
        length = int.from_bytes(msg[1:5], 'little')
        slot, seq = msg[5], msg[6]
        data = msg[10:10 + length]
        if slot != 0:
            answer_type = {PC_XFR_BLOCK: RDR_DATA_BLOCK, PC_ICC_POWER_ON: RDR_DATA_BLOCK,
                           PC_ESCAPE: RDR_ESCAPE, PC_GET_PARAMETERS: RDR_PARAMETERS,
                           PC_SET_PARAMETERS: RDR_PARAMETERS,
                           PC_RESET_PARAMETERS: RDR_PARAMETERS}.get(mtype, RDR_SLOT_STATUS)
            return self.reply(answer_type, slot, seq, failed=True, error=ERR_BAD_SLOT)
        if mtype == PC_ICC_POWER_ON:
            if not self.card_in:
                return self.reply(RDR_DATA_BLOCK, slot, seq, failed=True, error=ERR_ICC_MUTE)
            self.powered = True
            self.card.reset()
            self.params = T0_PARAMS
            return self.reply(RDR_DATA_BLOCK, slot, seq, ATR)
        if mtype == PC_ICC_POWER_OFF:
            self.powered = False
            return self.reply(RDR_SLOT_STATUS, slot, seq, third=0x00)
        if mtype in (PC_GET_SLOT_STATUS, PC_ICC_CLOCK, PC_MECHANICAL, PC_ABORT):
            return self.reply(RDR_SLOT_STATUS, slot, seq, third=0x00)
        if mtype == PC_XFR_BLOCK:
            if not self.card_in or not self.powered:
                return self.reply(RDR_DATA_BLOCK, slot, seq, failed=True, error=ERR_ICC_MUTE)
            return self.reply(RDR_DATA_BLOCK, slot, seq, self.card.command(data))
        if mtype in (PC_GET_PARAMETERS, PC_RESET_PARAMETERS, PC_SET_PARAMETERS):
            if mtype == PC_SET_PARAMETERS:
                if msg[7] != 0:  # only T=0
                    return self.reply(RDR_PARAMETERS, slot, seq, self.params, failed=True, error=7,
                                      third=0)
                if len(data) == 5:
                    self.params = bytes(data)
            elif mtype == PC_RESET_PARAMETERS:
                self.params = T0_PARAMS
            if not self.card_in:
                return self.reply(RDR_PARAMETERS, slot, seq, failed=True, error=ERR_ICC_MUTE)
            return self.reply(RDR_PARAMETERS, slot, seq, self.params, third=0)
        if mtype == PC_ESCAPE:
            # the serial driver asks for the firmware version (escape 02)
            # when it opens the line: a reader that answers is connected
            if data[:1] == b'\x02':
                return self.reply(RDR_ESCAPE, slot, seq, FIRMWARE)
            # 01 01 01: send card movement notifications (01 00 00: stop)
            if data[:1] == b'\x01' and len(data) == 3:
                self.notify = data[1] != 0
                return self.reply(RDR_ESCAPE, slot, seq)
            return self.reply(RDR_ESCAPE, slot, seq, failed=True, error=ERR_CMD_NOT_SUPPORTED)
        if mtype == PC_SET_DATA_RATE:
            return self.reply(RDR_DATA_RATE, slot, seq, data[:8] if len(data) >= 8 else bytes(8))
        # T0APDU, Secure and anything unknown: not supported
        return self.reply(RDR_SLOT_STATUS, slot, seq, failed=True, error=ERR_CMD_NOT_SUPPORTED)


class Line:
    """Splits the bytes from the host into frames."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        while self.buf:
            if self.buf[0] != SYNC:
                # noise before a frame: dropped up to the next SYNC
                i = self.buf.find(bytes([SYNC]))
                del self.buf[:len(self.buf) if i < 0 else i]
                continue
            if len(self.buf) < 3:
                break
            ctrl = self.buf[1]
            if ctrl == NAK:
                if len(self.buf) < 3:
                    break
                ok = lrc(self.buf[:2]) == self.buf[2]
                out.append(('nak', ok, b''))
                del self.buf[:3]
                continue
            if ctrl != ACK:
                del self.buf[:1]
                continue
            if len(self.buf) < 2 + 10 + 1:
                break
            n = int.from_bytes(self.buf[3:7], 'little')
            if n > 65536:
                out.append(('bad', False, b''))
                del self.buf[:1]
                continue
            total = 2 + 10 + n + 1
            if len(self.buf) < total:
                break
            f = bytes(self.buf[:total])
            del self.buf[:total]
            out.append(('msg', lrc(f[:-1]) == f[-1], f[2:-1]))
        return out


def serve(args):
    master, slave = os.openpty()
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    path = os.ttyname(slave)
    os.chmod(path, 0o600)
    log = open(args.log, 'a') if args.log else None
    reader = Reader(log)
    reader.card_in = not args.no_card
    sys.stdout.write('pty %s\n' % path)
    sys.stdout.flush()
    line = Line()
    stdin_open = True
    while stdin_open:
        r, _, _ = select.select([master, sys.stdin], [], [])
        if sys.stdin in r:
            cmd = sys.stdin.readline()
            if not cmd:
                break
            cmd = cmd.strip()
            if cmd == 'remove':
                reader.card_in = False
                reader.powered = False
                reader.note('card removed')
            elif cmd == 'insert':
                reader.card_in = True
                reader.card = Card()
                reader.note('card inserted')
            elif cmd == 'quit':
                stdin_open = False
            elif cmd:
                sys.stdout.write('error unknown command %s\n' % cmd)
                sys.stdout.flush()
                continue
            sys.stdout.write('ok %s\n' % cmd)
            sys.stdout.flush()
        if master in r:
            try:
                data = os.read(master, 4096)
            except OSError:
                # the driver has the line closed for a moment
                select.select([], [], [], 0.05)
                continue
            # the line echoes what the host sends (a half-duplex serial
            # line); the driver reads its own frame back before the answer
            os.write(master, data)
            for kind, good, msg in line.feed(data):
                if kind == 'nak':
                    reader.note('host NAK')
                    if good and reader.last:
                        os.write(master, reader.last)
                    continue
                if not good:
                    reader.note('bad frame')
                    os.write(master, frame(NAK))
                    continue
                answer = reader.handle(msg)
                reader.note('> ' + msg.hex() + '\n< ' + (answer.hex() if answer else '-'))
                if answer is not None:
                    reader.last = frame(ACK, answer)
                    os.write(master, reader.last)
    if log:
        log.close()


def main():
    ap = argparse.ArgumentParser(description='A serial CCID smart card reader on a pseudo-terminal '
                                 '(commands on standard input: remove, insert, quit).')
    ap.add_argument('--log', help='write every message in and out to this file')
    ap.add_argument('--no-card', action='store_true', help='start with the slot empty')
    serve(ap.parse_args())


if __name__ == '__main__':
    main()
