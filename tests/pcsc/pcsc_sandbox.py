"""An isolated pcscd for tests: private mount and network namespaces, a
temporary reader configuration, the vpcd reader and the vicc card.

pcscd's fixed IPC directory /run/pcscd is a bind mount of a temporary
directory, so its socket is reachable from outside the namespaces through
PCSCLITE_CSOCK_NAME; vpcd and vicc talk over the namespace's own loopback,
so several sandboxes can run at once.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYS_PYTHON = '/usr/bin/python3'
VPCD = '/usr/lib/pcsc/drivers/serial/libifdvpcd.so'
VPCD_PORT = 0x8C7B
SKIP = 77


def _die_with_parent():
    """In a child before exec: end with SIGTERM when the test process dies, so
    that nothing of a sandbox outlives a killed test."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def skip(msg):
    print('SKIP: ' + msg)
    sys.stdout.flush()
    sys.exit(SKIP)


def check_available():
    """Exits with the skip code when the machine cannot run a sandbox."""
    for tool in ('unshare', 'nsenter', 'pcscd', 'ip'):
        if not shutil.which(tool):
            skip(tool + ' is not installed')
    if not os.path.exists(VPCD):
        skip('the vpcd reader driver is not installed')
    r = subprocess.run(['unshare', '--mount', '--net', 'true'], capture_output=True)
    if r.returncode != 0:
        skip('cannot create mount and network namespaces (needs root): ' +
             r.stderr.decode(errors='replace').strip())


def main():
    """Runs the module's unittest cases. When every case was skipped, the
    reasons are printed and the run ends with the skip code, so that CTest
    reports the test as skipped instead of passed."""
    import unittest
    prog = unittest.main(exit=False)
    res = prog.result
    if not res.wasSuccessful():
        sys.exit(1)
    if res.testsRun and len(res.skipped) == res.testsRun:
        for case, reason in res.skipped:
            print('SKIP: %s: %s' % (case.id(), reason))
        sys.stdout.flush()
        sys.exit(SKIP)
    sys.exit(0)


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    raise TimeoutError('timed out waiting for ' + what)


class Sandbox:
    def __init__(self, keep=False, overlay=()):
        self.dir = tempfile.mkdtemp(prefix='qw-pcsc-')
        os.chmod(self.dir, 0o755)
        self.conf = os.path.join(self.dir, 'reader.conf.d')
        self.ipc = os.path.join(self.dir, 'ipc')
        os.mkdir(self.conf)
        os.mkdir(self.ipc)
        self.keep = keep
        # system folders that the namespace sees through a writable overlay
        # (changes land in the sandbox, never on the machine)
        self.overlay = list(overlay)
        self.holder = None
        self.pcscd = None
        self.viccs = []
        self.pcscd_runs = 0
        self.pcscd_exits = []  # exit status of every pcscd stopped
        self.env = dict(os.environ)
        self.env['PCSCLITE_CSOCK_NAME'] = os.path.join(self.ipc, 'pcscd.comm')
        self.pcscd_env = {}
        preload = os.environ.get('QW_PCSCD_PRELOAD')
        if preload:
            # sanitizer runtimes for an instrumented bridge inside pcscd
            self.pcscd_env['LD_PRELOAD'] = preload
            self.pcscd_env['ASAN_OPTIONS'] = 'detect_leaks=0:abort_on_error=1'
            self.pcscd_env['UBSAN_OPTIONS'] = 'print_stacktrace=1:halt_on_error=1'

    # -- configuration -----------------------------------------------------
    def add_reader(self, name, libpath, device='/dev/null:%d' % VPCD_PORT, channel=None, file=None):
        text = 'FRIENDLYNAME "%s"\nDEVICENAME %s\nLIBPATH %s\n' % (name, device, libpath)
        if channel is not None:
            text += 'CHANNELID %s\n' % channel
        path = os.path.join(self.conf, file or name.replace(' ', '_'))
        with open(path, 'w') as f:
            f.write(text)
        return path

    def add_bridge(self, name, driver, host=None, socket_dir=None, group=None, bridge_lib=None):
        """A bridge copy in its own folder, with its configuration."""
        d = os.path.join(self.dir, 'bridge-' + name)
        os.makedirs(d, exist_ok=True)
        lib = os.path.join(d, 'libquenwick-ifd.so')
        shutil.copyfile(bridge_lib or os.environ['QW_BRIDGE_LIB'], lib)
        os.chmod(lib, 0o755)
        lines = ['driver=' + driver, 'name=' + name]
        if host:
            lines.append('host=' + host)
        if socket_dir:
            lines.append('socket_dir=' + socket_dir)
        if group:
            lines.append('group=' + group)
        conf = os.path.join(d, 'quenwick-bridge.conf')
        with open(conf, 'w') as f:
            f.write('\n'.join(lines) + '\n')
        os.chmod(conf, 0o644)
        return lib

    # -- processes -----------------------------------------------------------
    def start(self):
        ov = ''
        for i, d in enumerate(self.overlay):
            base = os.path.join(self.dir, 'overlay-%d' % i)
            os.makedirs(base + '/upper')
            os.makedirs(base + '/work')
            ov += ('mount -t overlay overlay -o lowerdir=%s,upperdir=%s/upper,workdir=%s/work %s; '
                   % (d, base, base, d))
        script = ('set -e; ip link set lo up; mount --make-rprivate /; ' + ov +
                  'mount -t tmpfs tmpfs /run; mkdir /run/pcscd; '
                  'mount --bind "$1" /run/pcscd; echo ready; exec cat >/dev/null')
        self.holder = subprocess.Popen(['unshare', '--mount', '--net', '--', '/bin/sh', '-c', script,
                                        'holder', self.ipc],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       preexec_fn=_die_with_parent)
        line = self.holder.stdout.readline()
        if line.strip() != b'ready':
            raise RuntimeError('namespace holder did not start')
        return self

    def _nsenter(self, argv):
        return ['nsenter', '-t', str(self.holder.pid), '-n', '-m', '--'] + argv

    def run_inside(self, argv, timeout=60, input=None):
        """Runs a command inside the sandbox's namespaces."""
        return subprocess.run(self._nsenter(argv), capture_output=True, timeout=timeout, input=input,
                              env=self.env)

    def start_pcscd(self, extra=(), conf=None):
        sock = self.env['PCSCLITE_CSOCK_NAME']
        self.pcscd_runs += 1
        log = open(os.path.join(self.dir, 'pcscd-%d.log' % self.pcscd_runs), 'w')
        env = dict(os.environ)
        env.update(self.pcscd_env)
        self.pcscd = subprocess.Popen(self._nsenter(['pcscd', '-f', '-c', conf or self.conf] + list(extra)),
                                      stdout=log, stderr=subprocess.STDOUT, env=env,
                                      preexec_fn=_die_with_parent)
        log.close()
        wait_for(lambda: os.path.exists(sock) or self.pcscd.poll() is not None, 10, 'pcscd socket')
        if self.pcscd.poll() is not None:
            raise RuntimeError('pcscd exited:\n' + self.pcscd_log())
        return self.pcscd

    def pcscd_log(self, run=None):
        p = os.path.join(self.dir, 'pcscd-%d.log' % (run or self.pcscd_runs))
        try:
            with open(p, errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def stop_pcscd(self):
        if self.pcscd and self.pcscd.poll() is None:
            self.pcscd.send_signal(signal.SIGTERM)
            try:
                self.pcscd.wait(15)
            except subprocess.TimeoutExpired:
                self.pcscd.kill()
                self.pcscd.wait()
        if self.pcscd:
            self.pcscd_exits.append(self.pcscd.returncode)
        self.pcscd = None

    def start_vicc(self, port=VPCD_PORT, card='iso7816'):
        env = dict(os.environ)
        env.pop('PYTHONPATH', None)
        log = open(os.path.join(self.dir, 'vicc-%d.log' % len(self.viccs)), 'w')
        p = subprocess.Popen(self._nsenter([SYS_PYTHON, os.path.join(HERE, 'vicc_run.py'),
                                            '--port', str(port), '--type', card]),
                             stdout=log, stderr=subprocess.STDOUT, env=env, preexec_fn=_die_with_parent)
        log.close()
        self.viccs.append(p)
        return p

    def stop_vicc(self, p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.viccs:
            self.viccs.remove(p)

    def run(self, argv, input=None, timeout=60, env=None):
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.run(argv, input=input, capture_output=True, timeout=timeout, env=e)

    def daemon_pid(self):
        """The pid of a pcscd that runs in the background in this sandbox
        (one that the installer restarted), or None."""
        try:
            with open(os.path.join(self.ipc, 'pcscd.pid')) as f:
                pid = int(f.read().split()[0])
            with open('/proc/%d/comm' % pid) as f:
                if not f.read().startswith('pcscd'):
                    return None
            if self.pcscd and self.pcscd.pid == pid:
                return None
            return pid
        except (OSError, ValueError, IndexError):
            return None

    def stop_daemon(self):
        pid = self.daemon_pid()
        if pid:
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not os.path.exists('/proc/%d' % pid), 15, 'pcscd to end')

    def close(self):
        for p in list(self.viccs):
            self.stop_vicc(p)
        self.stop_pcscd()
        try:
            self.stop_daemon()
        except TimeoutError:
            pass
        if self.holder:
            try:
                self.holder.stdin.close()
            except OSError:
                pass
            try:
                self.holder.wait(5)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()
            self.holder.stdout.close()
            self.holder = None
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
