"""Real PC/SC clients get the same answers from the vpcd reader with the
capture bridge in front of its driver as without it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcsc_sandbox as S  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = [S.SYS_PYTHON, os.path.join(HERE, 'pcsc_client.py')]


def session(sb):
    """Runs the three clients and returns their transcripts."""
    out = {}
    r = sb.run(CLIENT)
    out['pyscard'] = (r.returncode, r.stdout.decode(errors='replace'))
    r = sb.run(['opensc-tool', '-r', '0', '-a', '-s', '00A4000C023F00', '-s', '00B0000004',
                '-s', '00A4020C02AAAA'])
    out['opensc-tool'] = (r.returncode, r.stdout.decode(errors='replace'))
    r = sb.run(['scriptor', '-r', 'Virtual PCD 00 00'],
               input=b'00 A4 00 0C 02 3F 00\n00 B0 00 00 04\nreset\n00 A4 02 0C 02 AA AA\n')
    out['scriptor'] = (r.returncode, r.stdout.decode(errors='replace'))
    return out


def run_with(lib_for):
    with S.Sandbox() as sb:
        sb.add_reader('Virtual PCD', lib_for(sb))
        sb.start_pcscd()
        sb.start_vicc()
        out = session(sb)
        sb.stop_pcscd()
        log = sb.pcscd_log()
    # pcscd ends cleanly, bridge or not
    assert sb.pcscd_exits == [0], (sb.pcscd_exits, log)
    return out, log


class PassThrough(unittest.TestCase):
    def test_same_answers_with_and_without_bridge(self):
        direct, _ = run_with(lambda sb: S.VPCD)
        bridged, log = run_with(lambda sb: sb.add_bridge('vpcd', S.VPCD))
        host = os.environ.get('QW_HOST_LIB')
        hosted = None
        if host:
            # through the capture host: the reader's device stack with the filter
            hosted, hlog = run_with(lambda sb: sb.add_bridge('vpcd', S.VPCD, host=host,
                                                            socket_dir=os.path.join(sb.dir, 'qw')))
        self.assertEqual(direct['pyscard'][0], 0, direct['pyscard'][1])
        self.assertIn('> 00A4000C023F00 < 9000', direct['pyscard'][1])
        self.assertIn('Received (SW1=0x90, SW2=0x00)', direct['opensc-tool'][1])
        self.assertIn('< 90 00', direct['scriptor'][1])
        for client in direct:
            self.assertEqual(bridged[client], direct[client], client + '\npcscd log:\n' + log)
            if hosted:
                self.assertEqual(hosted[client], direct[client], client + '\npcscd log:\n' + hlog)
        self.assertNotIn('quenwick-bridge', log)
        if hosted:
            self.assertNotIn('quenwick-', hlog)

    def test_broken_configuration_fails_the_reader_not_pcscd(self):
        # A bridge whose real driver cannot be loaded: pcscd keeps running and
        # reports the reader as unusable; the bridge says why in pcscd's log.
        with S.Sandbox() as sb:
            lib = sb.add_bridge('missing', '/nonexistent/libifd-missing.so')
            sb.add_reader('Virtual PCD', lib)
            sb.start_pcscd()
            r = sb.run(CLIENT + ['--wait', '1'])
            self.assertNotEqual(r.returncode, 0)
            self.assertIsNone(sb.pcscd.poll())
            log = sb.pcscd_log()
        self.assertIn('quenwick-bridge[missing]: cannot load /nonexistent/libifd-missing.so', log)

    def test_unusable_host_leaves_the_reader_working(self):
        # The socket folder cannot be made: capture is off, calls go straight on.
        host = os.environ.get('QW_HOST_LIB')
        if not host:
            self.skipTest('the capture host is not built')
        out, log = run_with(lambda sb: sb.add_bridge('vpcd', S.VPCD, host=host,
                                                    socket_dir='/proc/no-such-dir/qw'))
        self.assertEqual(out['pyscard'][0], 0, out['pyscard'][1] + log)
        self.assertIn('> 00A4000C023F00 < 9000', out['pyscard'][1])
        self.assertIn('capture is off', log)

    def test_bridge_refuses_a_bridge_as_its_driver(self):
        with S.Sandbox() as sb:
            inner = sb.add_bridge('inner', S.VPCD)
            outer = sb.add_bridge('outer', inner)
            sb.add_reader('Virtual PCD', outer)
            sb.start_pcscd()
            sb.run(CLIENT + ['--wait', '1'])
            self.assertIsNone(sb.pcscd.poll())
            log = sb.pcscd_log()
        self.assertIn('is itself a capture bridge', log)


if __name__ == '__main__':
    S.check_available()
    S.main()
