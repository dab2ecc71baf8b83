"""Transmit round trip through an isolated pcscd on the fast test driver,
directly and with the capture bridge in front of it (and, when the build
has it, with capture on through the host). Prints each configuration's
round trip, the ratio to the direct one and the fixed cost it adds.
    bench_pcsc.py --build BUILD_DIR [--count N] [--rounds R]
Needs root (namespaces); exits 77 with a message otherwise."""
import argparse
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'pcsc'))
import pcsc_sandbox as S  # noqa: E402


def measure(build, lib_for, count, extra_setup=None):
    client = os.path.join(build, 'bench', 'pcsc', 'bench_pcsc_client')
    with S.Sandbox() as sb:
        sb.add_reader('Fast Reader', lib_for(sb), device='fast:0')
        if extra_setup:
            extra_setup(sb)
        sb.start_pcscd()
        r = sb.run([client, 'Fast Reader', str(count)], timeout=300)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.decode() + sb.pcscd_log())
        m = re.search(r'median=([\d.]+) mean=([\d.]+) p99=([\d.]+)', r.stdout.decode())
        return float(m.group(1)), float(m.group(2)), float(m.group(3))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', required=True)
    ap.add_argument('--count', type=int, default=5000)
    ap.add_argument('--rounds', type=int, default=3)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    S.check_available()
    fast = os.path.join(a.build, 'platform', 'pcsc', 'libqw-fast-ifd.so')
    bridge = os.path.join(a.build, 'platform', 'pcsc', 'libquenwick-ifd.so')
    host = os.path.join(a.build, 'platform', 'pcsc', 'libquenwick-pcsc-host.so')
    configs = [('direct', lambda sb: fast),
               ('bridge (pass-through)', lambda sb: sb.add_bridge('fast', fast, bridge_lib=bridge))]
    if os.path.exists(host):
        configs.append(('bridge + host', lambda sb: sb.add_bridge(
            'fast', fast, host=host, socket_dir=os.path.join(sb.dir, 'qw'), bridge_lib=bridge)))
    results = {}
    for rnd in range(a.rounds):
        for name, lib_for in configs:
            results.setdefault(name, []).append(measure(a.build, lib_for, a.count))
    base = statistics.median(r[0] for r in results['direct'])
    print('transmit round trip through pcscd, fast test driver, %d APDUs x %d rounds' % (a.count, a.rounds))
    print('%-24s %12s %12s %12s %8s %12s' % ('config', 'median_us', 'mean_us', 'p99_us', 'ratio', 'fixed_us'))
    for name, _ in configs:
        med = statistics.median(r[0] for r in results[name])
        mean = statistics.median(r[1] for r in results[name])
        p99 = statistics.median(r[2] for r in results[name])
        print('%-24s %12.2f %12.2f %12.2f %8.3f %12.2f' % (name, med, mean, p99, med / base, med - base))
        print('%-24s %12.0f transmits/s' % ('', 1e6 / med))


if __name__ == '__main__':
    main()
