"""Register and Unregister on the machine's own reader configuration, seen
through a writable overlay in a private mount namespace (nothing reaches the
machine): every driver that pcscd loads gets its bridge, the running pcscd
is restarted with it, clients work and `qtr record` captures; Unregister
restores the tree byte for byte and leaves nothing behind."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcsc_sandbox as S  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = [S.SYS_PYTHON, os.path.join(HERE, 'pcsc_client.py')]
INSTALL = os.environ.get('QW_INSTALL', '')
BRIDGE = os.environ.get('QW_BRIDGE_LIB', '')
HOST = os.environ.get('QW_HOST_LIB', '')
QTR = os.environ.get('QW_QTR', '')

SNAPSHOT = r'''
import hashlib, json, os, sys
out = {}
def one(p):
    st = os.lstat(p)
    h = ''
    if os.path.islink(p):
        h = 'link ' + os.readlink(p)
    elif os.path.isfile(p):
        with open(p, 'rb') as f:
            h = hashlib.sha256(f.read()).hexdigest()
    out[p] = [st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns if not os.path.isdir(p) else 0, h]
for top in sys.argv[1:]:
    if os.path.lexists(top) and not os.path.isdir(top):
        one(top)
        continue
    for root, dirs, files in os.walk(top):
        for n in dirs + files:
            one(os.path.join(root, n))
    out[top] = out.get(top, 'present' if os.path.exists(top) else 'absent')
print(json.dumps(out, sort_keys=True))
'''
TREES = ['/etc/reader.conf.d', '/usr/lib/pcsc/drivers', '/usr/lib/varnolt', '/var/lib/varnolt',
         '/etc/libccid_Info.plist']
CCID_LINK = '/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Info.plist'


class SystemInstall(unittest.TestCase):
    def setUp(self):
        if not (INSTALL and BRIDGE and HOST and QTR):
            self.skipTest('installer, bridge, host or qtr not built')
        if os.environ.get('QW_PCSCD_PRELOAD'):
            # the pcscd that the installer restarts has no sanitizer runtime
            # for the instrumented bridge
            self.skipTest('sanitizer build')
        if not os.path.exists('/etc/reader.conf.d/vpcd'):
            self.skipTest('vpcd is not configured on this machine')
        self.sb = S.Sandbox(overlay=['/etc', '/usr/lib', '/var/lib']).start()

    def tearDown(self):
        self.sb.close()

    def snapshot(self):
        r = self.sb.run_inside([S.SYS_PYTHON, '-c', SNAPSHOT] + TREES)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return json.loads(r.stdout)

    def install(self, verb):
        r = self.sb.run_inside([INSTALL, verb, '--bridge', BRIDGE, '--host', HOST], timeout=120)
        report = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 0, report)
        return report

    def test_register_use_unregister(self):
        before = self.snapshot()
        self.assertEqual(before['/usr/lib/varnolt'], 'absent')
        self.sb.start_pcscd(conf='/etc/reader.conf.d')
        first = self.sb.pcscd

        report = self.install('register')
        self.assertIn('changed /etc/reader.conf.d/vpcd', report)
        if os.path.islink(CCID_LINK):
            # Debian's CCID bundle: its Info.plist is a link into /etc
            target = os.path.realpath(CCID_LINK)
            self.assertIn('changed %s (through the link %s)' % (target, CCID_LINK), report)
            r = self.sb.run_inside(['cat', CCID_LINK])
            self.assertIn(b'<string>libquenwick-ifd.so</string>', r.stdout)
        self.assertIn('pcscd restarted', report)
        # the foreground pcscd was stopped, a new one runs in the background
        self.assertIsNotNone(first.wait(15))
        S.wait_for(lambda: self.sb.daemon_pid() is not None, 15, 'the restarted pcscd')
        r = self.sb.run_inside(['cat', '/etc/reader.conf.d/vpcd'])
        self.assertIn(b'LIBPATH      /usr/lib/varnolt/pcsc/ifdvpcd/libquenwick-ifd.so', r.stdout)

        self.sb.start_vicc()
        r = self.sb.run(CLIENT + ['--no-extras', '--apdu', '00A4000C023F00'])
        self.assertEqual(r.returncode, 0, r.stdout.decode())
        self.assertIn('> 00A4000C023F00 < 9000', r.stdout.decode())
        # the capture sockets are in their default place
        r = self.sb.run_inside([QTR, 'readers', '--live', '--dir', '/run/quenwick'])
        self.assertIn('PCSC\\IFDVPCD\\00000000', r.stdout.decode(), r.stderr.decode())

        report = self.install('unregister')
        self.assertIn('restored /etc/reader.conf.d/vpcd', report)
        if os.path.islink(CCID_LINK):
            self.assertIn('restored ' + os.path.realpath(CCID_LINK), report)
        self.assertIn('pcscd restarted', report)
        self.assertEqual(self.snapshot(), before)
        # and the reader works without the bridge (the card follows the new pcscd)
        S.wait_for(lambda: self.sb.daemon_pid() is not None, 15, 'the restarted pcscd')
        for p in list(self.sb.viccs):
            self.sb.stop_vicc(p)
        time.sleep(0.5)
        self.sb.start_vicc()
        r = self.sb.run(CLIENT + ['--no-extras', '--apdu', '00A4000C023F00'])
        self.assertIn('> 00A4000C023F00 < 9000', r.stdout.decode())


if __name__ == '__main__':
    S.check_available()
    S.main()
