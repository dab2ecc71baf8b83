"""The serial CCID reader emulator as a test fixture: pcscd's own serial
CCID driver (libccidtwin) drives it through a pseudo-terminal."""
import os
import subprocess
import sys

import pcsc_sandbox as S

HERE = os.path.dirname(os.path.abspath(__file__))
CCIDTWIN = '/usr/lib/pcsc/drivers/serial/libccidtwin.so'


def check_available():
    """Exits with the skip code when the serial CCID driver is missing."""
    if not os.path.exists(CCIDTWIN):
        S.skip('the serial CCID driver (libccid) is not installed')


class SerialReader:
    """One emulated reader; `device` is the DEVICENAME for reader.conf.d."""

    def __init__(self, log=None, card=True):
        argv = [S.SYS_PYTHON, os.path.join(HERE, 'ccid_emulator.py')]
        if log:
            argv += ['--log', log]
        if not card:
            argv.append('--no-card')
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     preexec_fn=S._die_with_parent)
        line = self.proc.stdout.readline().decode()
        if not line.startswith('pty '):
            self.close()
            raise RuntimeError('the CCID emulator did not start: ' + line)
        self.pty = line.split(' ', 1)[1].strip()
        self.device = self.pty + ':GemPCTwin'

    def _do(self, cmd):
        self.proc.stdin.write((cmd + '\n').encode())
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().decode().strip()
        if answer != 'ok ' + cmd:
            raise RuntimeError('CCID emulator: %s -> %s' % (cmd, answer))

    def remove(self):
        self._do('remove')

    def insert(self):
        self._do('insert')

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def add_reader(sb, reader, name='Serial CCID', bridge=None, host=None, socket_dir=None, file=None):
    """A reader.conf.d entry for the emulated reader, through a bridge copy
    named `bridge` when one is given."""
    lib = CCIDTWIN
    if bridge:
        lib = sb.add_bridge(bridge, CCIDTWIN, host=host, socket_dir=socket_dir)
    return sb.add_reader(name, lib, device=reader.device, file=file)


if __name__ == '__main__':
    sys.exit('a module for the tests')
