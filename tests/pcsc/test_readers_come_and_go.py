"""Readers that come and go under a running program: the window (the real
main frame, offscreen) and `qtr readers --live` against the capture host in
pcscd, with pcscd's serial CCID driver on emulated readers.

pcscd is restarted (as Register does, and as package upgrades do) with a new
reader.conf.d entry: the window learns through its device notices that the
reader it records went away (the recording ends as a removal does: "Device
removed: ...", the summary, "Call stop monitor!", the reader marked
removed) and that it came back with a new one ("New device found: ..."),
and after File > New a new recording of the returned reader captures again.

A reader that pcscd itself adds or removes while it runs would need a USB
device that comes and goes (USB/IP with a virtual CCID device); the kernel
of the test machines has no USB support and no modules to load (no vhci-hcd),
so that is not made here."""
import os
import re
import subprocess
import sys
import tempfile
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
PROBE = os.environ.get('QW_LIVE_PROBE', '')
TRANSMIT = 0x00310014
FIRST = 'PCSC\\CCIDTWIN\\'


class Probe:
    """The remote-controlled window."""

    def __init__(self, qw, workdir):
        env = dict(os.environ)
        env['QT_QPA_PLATFORM'] = 'offscreen'
        runtime = tempfile.mkdtemp(prefix='rt-', dir=workdir)
        os.chmod(runtime, 0o700)
        env['XDG_RUNTIME_DIR'] = runtime
        with open(os.path.join(workdir, 'probe.err'), 'w') as err:
            self.proc = subprocess.Popen([PROBE, '--dir', qw], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, env=env, preexec_fn=S._die_with_parent)

    def ask(self, cmd):
        self.proc.stdin.write((cmd + '\n').encode())
        self.proc.stdin.flush()
        out = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError('the window ended during "%s"' % cmd)
            line = line.decode().rstrip('\n')
            if line == '.':
                break
            out.append(line)
        if out and out[0].startswith('! '):
            raise AssertionError('%s: %s' % (cmd, out[0][2:]))
        return out

    def wait(self, cmd, pred, what, timeout=30):
        end = time.monotonic() + timeout
        while True:
            got = self.ask(cmd)
            if pred(got):
                return got
            if time.monotonic() > end:
                raise AssertionError('timed out waiting for %s; %s gives:\n%s' % (what, cmd, '\n'.join(got)))
            time.sleep(0.1)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.ask('quit')
            except (RuntimeError, OSError):
                pass
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class ReadersComeAndGo(unittest.TestCase):
    def setUp(self):
        if not (QTR and HOST and PROBE):
            self.skipTest('qtr, the capture host or the window probe is not built')
        self.sb = S.Sandbox(keep=bool(os.environ.get('QW_KEEP'))).start()
        self.qw = os.path.join(self.sb.dir, 'qw')
        self.readers = []
        self.probe = None

    def tearDown(self):
        rc = self.probe.close() if self.probe else 0
        self.sb.close()
        for r in self.readers:
            r.close()
        self.assertEqual(rc, 0, 'the window did not end cleanly')
        self.assertEqual(self.sb.pcscd_exits, [0] * len(self.sb.pcscd_exits), self.sb.pcscd_log())

    def reader(self):
        r = C.SerialReader(log=os.path.join(self.sb.dir, 'ccid-%d.log' % len(self.readers)))
        self.readers.append(r)
        return r

    def live(self):
        """`qtr readers --live`: the instance ids in list order (none while
        no host answers)."""
        r = self.sb.run([QTR, 'readers', '--live', '--dir', self.qw])
        return [line.split('\t')[4] for line in r.stdout.decode().splitlines() if len(line.split('\t')) > 4]

    def pcscd_readers(self):
        r = self.sb.run([S.SYS_PYTHON, '-c', 'from smartcard.System import readers\n'
                         'for r in readers(): print(r)'])
        return r.stdout.decode().splitlines()

    def session(self, reader, apdu):
        r = self.sb.run(CLIENT + ['--no-extras', '--reader', reader, '--apdu', apdu])
        self.assertEqual(r.returncode, 0, r.stdout.decode())
        return r.stdout.decode()

    def test_pcscd_restart_with_a_new_reader(self):
        first = self.reader()
        bridge = self.sb.add_bridge('ccidtwin', C.CCIDTWIN, host=HOST, socket_dir=self.qw)
        self.sb.add_reader('Serial CCID', bridge, device=first.device, file='ccid-first')
        self.sb.start_pcscd()
        S.wait_for(lambda: len(self.live()) == 1, 20, 'the first reader')
        before = self.live()
        self.assertTrue(before[0].startswith(FIRST), before)

        self.probe = Probe(self.qw, self.sb.dir)
        p = self.probe
        p.wait('tree', lambda t: len(t) == 1, 'the reader in the tree')
        p.ask('select 0')
        p.ask('start')
        self.session('Serial CCID', '00A4000C023F00')
        p.wait('rows', lambda r: int(r[0]) >= 1, 'the first recording')

        # pcscd restarts with one entry more
        self.sb.stop_pcscd()
        second = self.reader()
        self.sb.add_reader('Second CCID', bridge, device=second.device, file='ccid-second')
        log = p.wait('log', lambda l: 'Call stop monitor!' in l, 'the end of the recording')
        removed = [x for x in log if x.startswith('Device removed: ')]
        self.assertEqual(len(removed), 1, log)
        self.assertTrue(removed[0].endswith(' Path: ' + before[0]), removed)
        at = log.index(removed[0])
        self.assertTrue(log[at + 1].startswith('Total items: '), log)
        self.assertIn('Stop monitor', log[at:])
        self.assertEqual(log[-1], 'Call stop monitor!', log)
        tree = p.ask('tree')
        self.assertEqual(len(tree), 1)
        self.assertTrue(tree[0].endswith(' - Removed'), tree)
        self.assertEqual(self.live(), [])

        self.sb.start_pcscd()
        S.wait_for(lambda: len(self.live()) == 2, 20, 'both readers')
        after = self.live()
        # pcscd numbers its readers in the order it loads them (reader
        # number << 16 is the slot's Lun, which names the capture device):
        # the returned reader may now have another number and instance.
        name = [n for n in self.pcscd_readers() if n.startswith('Serial CCID ')]
        self.assertEqual(len(name), 1, self.pcscd_readers())
        returned = FIRST + '%08X' % (int(name[0].split()[-2], 16) << 16)
        self.assertIn(returned, after)
        log = p.wait('log', lambda l: len([x for x in l if x.startswith('New device found: ')]) >= 2,
                     'both readers in the log')
        found = [x for x in log if x.startswith('New device found: ')]
        self.assertEqual(sorted(x.rsplit(' Path: ', 1)[1] for x in found), sorted(after))
        # the old group stays, marked removed, until File > New
        tree = p.wait('tree', lambda t: len(t) == 3, 'the tree with both new readers')
        self.assertTrue(tree[0].endswith(' - Removed'), tree)

        # File > New: a fresh list; the returned reader records again
        p.ask('new')
        tree = p.wait('tree', lambda t: len(t) == 2, 'the fresh reader list')
        self.assertFalse([t for t in tree if t.endswith(' - Removed')], tree)
        p.ask('select %d' % after.index(returned))
        p.ask('start')
        transcript = self.session(name[0], '00B0000008')
        self.assertIn('> 00B0000008 < 6986', transcript)
        p.wait('rows', lambda r: int(r[0]) >= 1, 'the second recording')
        time.sleep(0.5)
        p.ask('stop')
        out = os.path.join(self.sb.dir, 'again.qtr')
        p.ask('save ' + out)
        sent = [i for c, i, o, s in TC.items(self.sb, out) if c == TRANSMIT]
        self.assertEqual([re.sub(r'^(\S\S ){8}', '', i) for i in sent], ['00 B0 00 00 08'])


if __name__ == '__main__':
    S.check_available()
    C.check_available()
    S.main()
