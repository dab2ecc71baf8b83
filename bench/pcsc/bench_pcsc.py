"""Transmit round trip through an isolated pcscd on the fast test driver, in
these configurations (the same client loop in each):

  direct                 the driver alone, no bridge
  bridge (pass-through)  the bridge in front of it, without the capture host
  capture off            bridge and capture host, no recording
  capture on             bridge and capture host with a recording running:
                         `qtr record` on the reader, its monitor draining the
                         records with reads ahead, every transmit captured
  pcsc-spy               the driver alone, the client under pcsc-lite's own
                         API spy (libpcscspy preloaded, its FIFO drained)

Prints each configuration's round trip, its ratio to the direct one and the
fixed cost it adds; then capture on against the target (<= 1.10x direct)
and against pcsc-spy. Each round measures every configuration once, in the
opposite order to the round before; direct and capture on run side by side
(two sandboxes at the same moment, so that both meet the same load of a
shared machine, which moves a single measurement by 2x and more), and the
target is judged by the median of the rounds' own ratios (capture on
against direct of the same round). --one-at-a-time measures them one after
the other as the other configurations.
    bench_pcsc.py --build BUILD_DIR [--count N] [--rounds R] [--one-at-a-time]
Needs root (namespaces); exits 77 with a message otherwise."""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'pcsc'))
import pcsc_sandbox as S  # noqa: E402

SPY_LIBS = ['/usr/lib/x86_64-linux-gnu/libpcscspy.so.0', '/usr/lib/aarch64-linux-gnu/libpcscspy.so.0']
TARGET = 1.10


def find_spy():
    for p in SPY_LIBS:
        if os.path.exists(p):
            return p
    return None


def live_position(sb, qtr, qw, instance_part):
    for _ in range(100):
        r = sb.run([qtr, 'readers', '--live', '--dir', qw])
        for line in r.stdout.decode().splitlines():
            f = line.split('\t')
            if len(f) > 4 and instance_part in f[4]:
                return int(f[0])
        time.sleep(0.1)
    raise RuntimeError('reader not listed: ' + r.stdout.decode() + r.stderr.decode())


class Recording:
    """`qtr record` on the fast reader for the time of one measurement."""

    def __init__(self, qtr):
        self.qtr = qtr

    def start(self, sb):
        self.qw = os.path.join(sb.dir, 'qw')  # the capture host's sockets
        pos = live_position(sb, self.qtr, self.qw, 'FAST')
        self.out = os.path.join(sb.dir, 'bench.qtr')
        self.proc = subprocess.Popen([self.qtr, 'record', '--reader', str(pos), '-o', self.out,
                                      '--dir', self.qw], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=sb.env)
        log = b''
        while b'Waiting for data' not in log:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError('qtr record did not start: ' + log.decode())
            log += line

    def stop(self, sb, count):
        self.proc.send_signal(signal.SIGINT)
        log = self.proc.communicate(timeout=120)[0].decode()
        m = re.search(r'Total items: (\d+)', log)
        if self.proc.returncode != 0 or not m or int(m.group(1)) < count:
            raise RuntimeError('the recording did not capture every transmit:\n' + log)


class Spy:
    """pcsc-lite's API spy in the client, its FIFO read by a drain."""

    def __init__(self, lib):
        self.lib = lib

    def start(self, sb):
        home = os.path.join(sb.dir, 'spyhome')
        os.makedirs(home, exist_ok=True)
        fifo = os.path.join(home, 'pcsc-spy')
        os.mkfifo(fifo)
        self.log = os.path.join(sb.dir, 'spy.log')
        self.drain = subprocess.Popen(['sh', '-c', 'exec cat "$1" >"$2"', 'drain', fifo, self.log],
                                      preexec_fn=S._die_with_parent)
        return {'LD_PRELOAD': self.lib, 'HOME': home}

    def stop(self, sb, count):
        self.drain.wait(60)
        with open(self.log, 'rb') as f:
            n = f.read().count(b'SCardTransmit')
        if n < count:
            raise RuntimeError('the spy saw %d transmits of %d' % (n, count))


def measure(build, lib_for, count, during=None):
    client = os.path.join(build, 'bench', 'pcsc', 'bench_pcsc_client')
    with S.Sandbox() as sb:
        sb.add_reader('Fast Reader', lib_for(sb), device='fast:0')
        sb.start_pcscd()
        env = None
        if during:
            env = during.start(sb)
        r = sb.run([client, 'Fast Reader', str(count)], timeout=600, env=env)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.decode() + sb.pcscd_log())
        if during:
            during.stop(sb, count)
        m = re.search(r'median=([\d.]+) mean=([\d.]+) p99=([\d.]+)', r.stdout.decode())
        return float(m.group(1)), float(m.group(2)), float(m.group(3))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--build', required=True, help='the build folder')
    ap.add_argument('--count', type=int, default=5000, help='transmits per measurement')
    ap.add_argument('--rounds', type=int, default=5, help='measurements per configuration')
    ap.add_argument('--one-at-a-time', action='store_true',
                    help='measure direct and capture on one after the other, not side by side')
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    S.check_available()
    fast = os.path.join(a.build, 'platform', 'pcsc', 'libqw-fast-ifd.so')
    bridge = os.path.join(a.build, 'platform', 'pcsc', 'libquenwick-ifd.so')
    host = os.path.join(a.build, 'platform', 'pcsc', 'libquenwick-pcsc-host.so')
    qtr = os.path.join(a.build, 'tools', 'qtr')

    def with_host(sb):
        return sb.add_bridge('fast', fast, host=host, socket_dir=os.path.join(sb.dir, 'qw'),
                             bridge_lib=bridge)

    configs = [('direct', lambda sb: fast, None),
               ('bridge (pass-through)', lambda sb: sb.add_bridge('fast', fast, bridge_lib=bridge), None)]
    if os.path.exists(host):
        configs.append(('capture off', with_host, None))
        if os.path.exists(qtr):
            configs.append(('capture on', with_host, 'record'))
        else:
            print('(no qtr in the build: capture on not measured)')
    else:
        print('(no capture host in the build: capture off/on not measured)')
    spy = find_spy()
    if spy:
        configs.append(('pcsc-spy', lambda sb: fast, 'spy'))
    else:
        print("(pcsc-lite's libpcscspy not installed: the spy is not measured)")

    def during(kind):
        if kind == 'record':
            return Recording(qtr)
        if kind == 'spy':
            return Spy(spy)
        return None

    if a.count < 1 or a.rounds < 1:
        ap.error('--count and --rounds take a number from 1')
    def side_by_side(pair):
        got, errors = {}, []

        def one(name, lib_for, kind):
            try:
                got[name] = measure(a.build, lib_for, a.count, during(kind))
            except Exception as e:  # reported once both have ended
                errors.append(e)
        threads = [threading.Thread(target=one, args=c) for c in pair]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        if errors:
            raise errors[0]
        return got

    paired = ('direct', 'capture on')
    results = {}
    for rnd in range(a.rounds):
        order = configs if rnd % 2 == 0 else configs[::-1]
        pair = [c for c in order if c[0] in paired]
        if a.one_at_a_time or len(pair) != 2:
            pair = []
        for name, lib_for, kind in order:
            if pair and name in paired:
                if name == pair[0][0]:
                    for n, r in side_by_side(pair).items():
                        results.setdefault(n, []).append(r)
                continue
            results.setdefault(name, []).append(measure(a.build, lib_for, a.count, during(kind)))
    base = statistics.median(r[0] for r in results['direct'])
    print('transmit round trip through pcscd, fast test driver, %d APDUs x %d rounds%s' % (
        a.count, a.rounds, '' if a.one_at_a_time else ' (direct and capture on side by side)'))
    print('%-24s %12s %12s %12s %8s %12s %14s' % ('config', 'median_us', 'mean_us', 'p99_us', 'ratio',
                                                 'fixed_us', 'transmits/s'))
    med = {}
    for name, _, _ in configs:
        med[name] = statistics.median(r[0] for r in results[name])
        mean = statistics.median(r[1] for r in results[name])
        p99 = statistics.median(r[2] for r in results[name])
        print('%-24s %12.2f %12.2f %12.2f %8.3f %12.2f %14.0f' % (name, med[name], mean, p99, med[name] / base,
                                                              med[name] - base, 1e6 / med[name]))
    if 'capture on' in med:
        per_round = [on[0] / d[0] for on, d in zip(results['capture on'], results['direct'])]
        ratio = statistics.median(per_round)
        print('capture on / direct by round: %s' % ' '.join('%.3f' % r for r in per_round))
        print('capture on / direct: %.3fx, median of the rounds (target <= %.2fx: %s)' % (
            ratio, TARGET, 'met' if ratio <= TARGET else 'NOT met'))
        if 'pcsc-spy' in med:
            print('capture on / pcsc-spy: %.3fx (pcsc-spy / direct: %.3fx)' % (
                med['capture on'] / med['pcsc-spy'], med['pcsc-spy'] / base))


if __name__ == '__main__':
    main()
