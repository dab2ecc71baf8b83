"""Capture with the real stack: pcscd loads the bridge in front of vpcd, the
vicc card answers, real clients send APDUs, and `qtr record` records them
through the bridge's control socket."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcsc_sandbox as S  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = [S.SYS_PYTHON, os.path.join(HERE, 'pcsc_client.py')]
QTR = os.environ.get('QW_QTR', '')
HOST = os.environ.get('QW_HOST_LIB', '')
TRANSMIT = 0x00310014
T1_HEADER = '02 00 00 00 08 00 00 00'


def items(sb, path):
    """The recorded items of a trace file: (code, data in, data out, status)."""
    r = sb.run([QTR, 'xml', path])
    assert r.returncode == 0, r.stderr.decode()
    text = r.stdout.decode()
    out = []
    for m in re.finditer(r'<CmdId>(\d+)</CmdId>.*?<DataIn>(.*?)</DataIn><DataOut>(.*?)</DataOut>'
                         r'<Status>(\d+)</Status>', text):
        out.append((int(m.group(1)), m.group(2), m.group(3), int(m.group(4))))
    return out


def spaced(hexstr):
    return ' '.join(hexstr[i:i + 2] for i in range(0, len(hexstr), 2))


class Capture(unittest.TestCase):
    def setUp(self):
        if not QTR or not HOST:
            self.skipTest('qtr or the capture host is not built')
        self.sb = S.Sandbox().start()
        self.qw = os.path.join(self.sb.dir, 'qw')
        lib = self.sb.add_bridge('vpcd', S.VPCD, host=HOST, socket_dir=self.qw)
        self.sb.add_reader('Virtual PCD', lib)

    def tearDown(self):
        self.sb.close()
        # pcscd ended cleanly every time, the capture host inside it
        self.assertEqual(self.sb.pcscd_exits, [0] * len(self.sb.pcscd_exits), self.sb.pcscd_log())

    def position(self, instance):
        """The reader's position in the program's live reader list."""
        for _ in range(50):
            r = self.sb.run([QTR, 'readers', '--live', '--dir', self.qw])
            for line in r.stdout.decode().splitlines():
                f = line.split('\t')
                if len(f) > 4 and f[4] == instance:
                    return int(f[0])
            time.sleep(0.1)
        self.fail('reader %s not listed:\n%s%s' % (instance, r.stdout.decode(), r.stderr.decode()))

    def record(self, clients):
        """Records reader 0 while `clients` runs; returns the items."""
        pos = self.position('PCSC\\VPCD\\00000000')
        out = os.path.join(self.sb.dir, 'trace-%d.qtr' % time.monotonic_ns())
        rec = subprocess.Popen([QTR, 'record', '--reader', str(pos), '-o', out, '--dir', self.qw],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.sb.env)
        log = b''
        while b'Waiting for data' not in log:
            line = rec.stdout.readline()
            if not line:
                self.fail('qtr record did not start:\n' + log.decode())
            log += line
        try:
            clients()
            time.sleep(0.3)
        finally:
            rec.send_signal(signal.SIGINT)
            log += rec.communicate(timeout=30)[0]
        self.assertEqual(rec.returncode, 0, log.decode())
        return items(self.sb, out)

    def test_clients_apdus_are_recorded_in_order_with_header_and_status(self):
        self.sb.start_pcscd()
        self.sb.start_vicc()
        apdus = ['00A4000C023F00', '00B0000004', '00A4020C02AAAA', '0084000008']
        transcripts = []

        def clients():
            r = self.sb.run(CLIENT + ['--no-extras'] + sum((['--apdu', a] for a in apdus), []))
            transcripts.append(r.stdout.decode())
            self.assertEqual(r.returncode, 0, r.stdout.decode())
            r = self.sb.run(['opensc-tool', '-r', '0', '-s', '00A4000C023F00'])
            self.assertIn('SW1=0x90, SW2=0x00', r.stdout.decode())
            r = self.sb.run(['scriptor', '-r', 'Virtual PCD 00 00'], input=b'00 B0 00 00 04\n')
            self.assertIn('< 69 86', r.stdout.decode())
            # A power-down at least, whatever pcscd did with the card's
            # power before the recording began.
            r = self.sb.run(CLIENT + ['--unpower'])
            self.assertEqual(r.returncode, 0, r.stdout.decode())

        got = self.record(clients)
        sent = [(i, o, s) for c, i, o, s in got if c == TRANSMIT]
        for i, o, s in sent:
            self.assertEqual(s, 0)
            self.assertTrue(i.startswith(T1_HEADER + ' '), i)
            self.assertTrue(o.startswith(T1_HEADER + ' '), o)
        cmds = [i[len(T1_HEADER) + 1:].replace(' ', '') for i, o, s in sent]
        answers = [o[len(T1_HEADER) + 1:].replace(' ', '') for i, o, s in sent]
        # pyscard's APDUs first, in order; opensc-tool's (after its own card
        # probing); scriptor's last
        self.assertEqual(cmds[:4], apdus, cmds)
        self.assertEqual(answers[:3], ['9000', '6986', '6A82'])
        self.assertEqual(answers[3][-4:], '9000')
        self.assertEqual(len(answers[3]), 2 * 10)  # 8 random bytes and 90 00
        self.assertIn('00A4000C023F00', cmds[4:-1])
        self.assertEqual((cmds[-1], answers[-1]), ('00B0000004', '6986'))
        # what the pyscard client got is what was recorded
        for a, ans in zip(apdus[:3], answers):
            self.assertIn('> %s < %s' % (a, ans), transcripts[0])
        # power requests: the ATR after a reset, nothing after a power-down
        powers = [(i, o) for c, i, o, s in got if c == 0x00310004]
        self.assertTrue(powers)
        for i, o in powers:
            if i == '00 00 00 00':
                self.assertEqual(o, '')
            else:
                self.assertEqual(o.replace(' ', ''), '3B951381018073FF01000B')

    def test_pcscd_restart_and_card_changes(self):
        self.sb.start_pcscd()
        first = self.record(lambda: None)
        self.assertEqual([c for c, i, o, s in first if c == TRANSMIT], [])
        self.sb.stop_pcscd()
        # a new pcscd takes the sockets over
        self.sb.start_pcscd()

        def clients():
            # The card comes after the start: the wait for it was sent before
            # the recording began and is not recorded (as on Windows); its
            # removal and the next insertion are, once each however often
            # pcscd polls.
            card = self.sb.start_vicc()
            r = self.sb.run(CLIENT + ['--no-extras', '--apdu', '00A4000C023F00'])
            self.assertEqual(r.returncode, 0, r.stdout.decode())
            self.sb.stop_vicc(card)
            time.sleep(2)
            self.sb.start_vicc()
            r = self.sb.run(CLIENT + ['--no-extras', '--apdu', '00B0000004'])
            self.assertEqual(r.returncode, 0, r.stdout.decode())

        got = self.record(clients)
        codes = [c for c, i, o, s in got]
        waits = [c for c in codes if c in (0x00310028, 0x0031002C)]
        self.assertEqual(waits, [0x0031002C, 0x00310028], [hex(c) for c in codes])
        self.assertEqual([i for c, i, o, s in got if c == TRANSMIT],
                         [T1_HEADER + ' 00 A4 00 0C 02 3F 00', T1_HEADER + ' 00 B0 00 00 04'])


class Access(unittest.TestCase):
    """The control and devices sockets admit root and the configured group."""

    GROUP = 'voice'

    def try_connect(self, path, groups):
        """Connects as an unprivileged user with the given groups; returns the
        create status the host sent, or the error."""
        import grp
        gids = [grp.getgrnam(g).gr_gid for g in groups]
        code = ('import socket,struct,sys\n'
                's=socket.socket(socket.AF_UNIX)\n'
                'try:\n s.connect(sys.argv[1])\n'
                'except OSError as e:\n print("refused", e.errno); sys.exit(0)\n'
                'b=s.recv(4)\n'
                'print("status", hex(struct.unpack("<I", b)[0]) if len(b)==4 else "closed")\n')

        def drop():
            os.setgroups(gids)
            os.setgid(65534)
            os.setuid(65534)
        r = subprocess.run([S.SYS_PYTHON, '-c', code, path], capture_output=True, preexec_fn=drop, timeout=30)
        return r.stdout.decode().strip() + r.stderr.decode()

    def test_root_and_the_group_only(self):
        if not HOST:
            self.skipTest('the capture host is not built')
        if os.geteuid() != 0:
            self.skipTest('needs root to act as other users')
        import grp
        try:
            gid = grp.getgrnam(self.GROUP).gr_gid
        except KeyError:
            self.skipTest('no group ' + self.GROUP)
        with S.Sandbox() as sb:
            qw = os.path.join(sb.dir, 'qw')
            sb.add_reader('Virtual PCD', sb.add_bridge('vpcd', S.VPCD, host=HOST, socket_dir=qw,
                                                       group=self.GROUP))
            sb.start_pcscd()
            control = os.path.join(qw, 'QuenwickFilt.sock')
            S.wait_for(lambda: os.path.exists(control), 10, 'the control socket')
            st = os.stat(qw)
            self.assertEqual((st.st_mode & 0o777, st.st_gid), (0o750, gid))
            for name in ('QuenwickFilt.sock', 'devices.sock'):
                st = os.stat(os.path.join(qw, name))
                self.assertEqual((st.st_mode & 0o777, st.st_gid), (0o660, gid), name)
            self.assertEqual(self.try_connect(control, [self.GROUP]), 'status 0x0')
            self.assertTrue(self.try_connect(control, []).startswith('refused'))
            # a member of another group who could reach the socket is refused by the host
            os.chmod(qw, 0o755)
            os.chmod(control, 0o666)
            self.assertEqual(self.try_connect(control, ['audio']), 'status 0xc0000022')
            self.assertIn('refused a connection', sb.pcscd_log())


if __name__ == '__main__':
    S.check_available()
    S.main()
