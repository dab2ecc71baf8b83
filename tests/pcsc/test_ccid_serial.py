"""A real reader driver under the bridge: pcscd's serial CCID driver
(libccidtwin, the CCID code of the USB driver over a serial line) drives an
emulated serial CCID reader on a pseudo-terminal. Clients (pyscard,
opensc-tool, scriptor) get the same answers with and without the bridge;
`qtr record` captures every APDU that reached the reader once, in order,
with the reader's answer, and every card removal and insertion once."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ccid_rig as C  # noqa: E402
import pcsc_sandbox as S  # noqa: E402
import test_capture as TC  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = [S.SYS_PYTHON, os.path.join(HERE, 'pcsc_client.py')]
QTR = os.environ.get('QW_QTR', '')
HOST = os.environ.get('QW_HOST_LIB', '')
TRANSMIT = 0x00310014
IS_PRESENT, IS_ABSENT = 0x00310028, 0x0031002C
READER = 'Serial CCID 00 00'
# the emulated card answers T=0 only
T0_HEADER = '01 00 00 00 08 00 00 00'


def session(sb):
    """Runs the three clients and returns their transcripts."""
    out = {}
    r = sb.run(CLIENT)
    out['pyscard'] = (r.returncode, r.stdout.decode(errors='replace'))
    r = sb.run(['opensc-tool', '-r', '0', '-a', '-s', '00A4000C023F00', '-s', '00A40000020101',
                '-s', '00B0000010', '-s', '0084000008', '-s', '00A4020C02AAAA'])
    out['opensc-tool'] = (r.returncode, r.stdout.decode(errors='replace'))
    r = sb.run(['scriptor', '-r', READER],
               input=b'00 A4 00 00 02 2F 00\n00 C0 00 00 0C\n00 B0 00 04 08\nreset\n'
                     b'00 84 00 00 04\n00 20 00 01 04 31 32 33 35\n00 20 00 01 00\n')
    out['scriptor'] = (r.returncode, r.stdout.decode(errors='replace'))
    return out


def emulator_exchanges(log, start=0):
    """The XfrBlock exchanges in the emulator's log from byte `start`:
    (command, answer) in hex without blanks, upper case."""
    with open(log) as f:
        f.seek(start)
        lines = f.read().splitlines()
    out = []
    for i, line in enumerate(lines):
        if line.startswith('> 6f') and i + 1 < len(lines) and lines[i + 1].startswith('< 80'):
            out.append((line[2 + 20:].upper(), lines[i + 1][2 + 20:].upper()))
    return out


class Base(unittest.TestCase):
    def setUp(self):
        self.sb = S.Sandbox(keep=bool(os.environ.get('QW_KEEP'))).start()
        self.readers = []

    def tearDown(self):
        self.sb.close()
        for r in self.readers:
            r.close()
        # pcscd ended cleanly every time, the driver and the bridge inside it
        self.assertEqual(self.sb.pcscd_exits, [0] * len(self.sb.pcscd_exits), self.sb.pcscd_log())

    def reader(self, **kw):
        r = C.SerialReader(log=os.path.join(self.sb.dir, 'ccid-%d.log' % len(self.readers)), **kw)
        self.readers.append(r)
        return r


class SerialCcid(Base):
    def test_same_answers_with_and_without_the_bridge(self):
        runs = {}
        for mode in ('driver', 'bridge', 'bridge+host'):
            with S.Sandbox() as sb:
                rd = self.reader()
                C.add_reader(sb, rd, bridge=None if mode == 'driver' else 'ccidtwin',
                             host=HOST if mode == 'bridge+host' else None,
                             socket_dir=os.path.join(sb.dir, 'qw'))
                sb.start_pcscd()
                runs[mode] = session(sb)
                sb.stop_pcscd()
                self.assertEqual(sb.pcscd_exits, [0], sb.pcscd_log())
        base = runs['driver']
        for name, (rc, text) in base.items():
            self.assertEqual(rc, 0, name + ':\n' + text)
        self.assertIn('> 00A4000C023F00 < 9000', base['pyscard'][1])
        self.assertIn('3b:07:51:57:20:54:45:53:54', base['opensc-tool'][1])
        self.assertIn('51 75 65 6E 77 69 63 6B', base['opensc-tool'][1])
        self.assertIn('63 C2', base['scriptor'][1])
        if not HOST:
            runs.pop('bridge+host')
        for mode in runs:
            self.assertEqual(runs[mode], base, mode)


class SerialCcidCapture(Base):
    def setUp(self):
        if not QTR or not HOST:
            self.skipTest('qtr or the capture host is not built')
        super().setUp()
        self.qw = os.path.join(self.sb.dir, 'qw')
        self.rd = self.reader()
        C.add_reader(self.sb, self.rd, bridge='ccidtwin', host=HOST, socket_dir=self.qw)

    def position(self):
        for _ in range(50):
            r = self.sb.run([QTR, 'readers', '--live', '--dir', self.qw])
            for line in r.stdout.decode().splitlines():
                f = line.split('\t')
                if len(f) > 4 and 'CCIDTWIN' in f[4]:
                    return int(f[0])
            time.sleep(0.1)
        self.fail('the serial reader is not listed:\n%s%s' % (r.stdout.decode(), r.stderr.decode()))

    def record(self, clients):
        """Records the serial reader while `clients` runs; returns the items
        and the reader's exchanges in that time."""
        pos = self.position()
        out = os.path.join(self.sb.dir, 'trace-%d.qtr' % time.monotonic_ns())
        rec = subprocess.Popen([QTR, 'record', '--reader', str(pos), '-o', out, '--dir', self.qw],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.sb.env)
        log = b''
        while b'Waiting for data' not in log:
            line = rec.stdout.readline()
            if not line:
                self.fail('qtr record did not start:\n' + log.decode())
            log += line
        start = os.path.getsize(self.rd_log())
        try:
            clients()
            time.sleep(0.5)
        finally:
            rec.send_signal(signal.SIGINT)
            log += rec.communicate(timeout=30)[0]
        self.assertEqual(rec.returncode, 0, log.decode())
        return TC.items(self.sb, out), emulator_exchanges(self.rd_log(), start)

    def rd_log(self):
        return os.path.join(self.sb.dir, 'ccid-0.log')

    def test_every_apdu_once_in_order_with_the_readers_answer(self):
        self.sb.start_pcscd()
        apdus = ['00A4000C023F00', '00A40000020101', '00B0000008', '00A4020C02AAAA', '0084000008']
        transcripts = []

        def clients():
            r = self.sb.run(CLIENT + ['--no-extras'] + sum((['--apdu', a] for a in apdus), []))
            self.assertEqual(r.returncode, 0, r.stdout.decode())
            transcripts.append(r.stdout.decode())
            r = self.sb.run(['opensc-tool', '-r', '0', '-s', '00A4000C023F00', '-s', '00A40000022F00'])
            self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
            r = self.sb.run(['scriptor', '-r', READER], input=b'00 A4 00 00 02 2F 00\n00 C0 00 00 0C\n')
            self.assertIn('< 6F 0A 83 02 2F 00', r.stdout.decode())

        got, exchanges = self.record(clients)
        sent = [(i, o, s) for c, i, o, s in got if c == TRANSMIT]
        for i, o, s in sent:
            self.assertEqual(s, 0)
            self.assertTrue(i.startswith(T0_HEADER + ' '), i)
            self.assertTrue(o.startswith(T0_HEADER + ' '), o)
        recorded = [(i[len(T0_HEADER) + 1:].replace(' ', ''), o[len(T0_HEADER) + 1:].replace(' ', ''))
                    for i, o, s in sent]
        # exactly what reached the reader, in its order, with its answers
        self.assertEqual(recorded, exchanges)
        cmds = [c for c, a in recorded]
        self.assertEqual(cmds[:5], apdus)
        self.assertEqual([a for c, a in recorded[:4]],
                         ['9000', '610C', '5175656E7769636B9000', '6A82'])
        for a, ans in recorded[:4]:
            self.assertIn('> %s < %s' % (a, ans), transcripts[0])
        self.assertEqual(cmds[-2:], ['00A40000022F00', '00C000000C'])
        self.assertIn('00A40000022F00', cmds[5:-2])  # opensc-tool's, after its own probing
        # power: the ATR after each power-up, nothing after a power-down
        for c, i, o, s in got:
            if c == 0x00310004 and i != '00 00 00 00':
                self.assertEqual(o.replace(' ', ''), '3B07515720544553 54'.replace(' ', ''))

    def test_card_removal_and_insertion_are_one_record_each(self):
        self.sb.start_pcscd()

        def clients():
            r = self.sb.run(CLIENT + ['--no-extras', '--apdu', '00A4000C023F00'])
            self.assertEqual(r.returncode, 0, r.stdout.decode())
            for _ in range(2):
                self.rd.remove()
                time.sleep(1.5)
                self.rd.insert()
                time.sleep(1.5)
            r = self.sb.run(CLIENT + ['--no-extras', '--apdu', '00B0000004'])
            self.assertEqual(r.returncode, 0, r.stdout.decode())
            self.assertIn('> 00B0000004 < 6986', r.stdout.decode())

        got, exchanges = self.record(clients)
        codes = [c for c, i, o, s in got]
        waits = [c for c in codes if c in (IS_PRESENT, IS_ABSENT)]
        # the wait for the first removal was sent before the recording began
        self.assertEqual(waits, [IS_PRESENT, IS_ABSENT, IS_PRESENT], [hex(c) for c in codes])
        self.assertEqual([i for c, i, o, s in got if c == TRANSMIT],
                         [T0_HEADER + ' 00 A4 00 0C 02 3F 00', T0_HEADER + ' 00 B0 00 00 04'])


if __name__ == '__main__':
    S.check_available()
    C.check_available()
    S.main()
