"""Runs the virtual smart card (vicc) against the vpcd reader driver.

Debian ships the card's module without a launcher and with the crypto
library under its own name, so both are arranged here.
    vicc_run.py [--port N] [--type iso7816]
"""
import argparse
import importlib
import logging
import sys

import Cryptodome

sys.modules['Crypto'] = Cryptodome
for _sub in ('Cipher', 'Hash', 'PublicKey', 'Random', 'Util', 'Signature', 'Protocol'):
    try:
        sys.modules['Crypto.' + _sub] = importlib.import_module('Cryptodome.' + _sub)
    except ImportError:
        pass
sys.path.insert(0, '/usr/lib/python3/site-packages/virtualsmartcard')

from virtualsmartcard.VirtualSmartcard import VirtualICC  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--port', type=int, default=0x8C7B)
    ap.add_argument('--type', default='iso7816')
    a = ap.parse_args()
    VirtualICC(None, a.type, 'localhost', a.port, logginglevel=logging.WARNING).run()


if __name__ == '__main__':
    main()
