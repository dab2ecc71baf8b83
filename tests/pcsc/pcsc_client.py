"""A PC/SC application for the tests (pyscard): waits for a card, then runs
a fixed session and prints a transcript of everything the reader answered.
    pcsc_client.py [--reader SUBSTRING] [--wait SECONDS] [--apdu HEX ...]
Exit status 0 on a complete session, 2 when no card appeared in time.
"""
import argparse
import sys
import time

from smartcard.scard import (SCARD_ATTR_ATR_STRING, SCARD_ATTR_VENDOR_IFD_TYPE,
                             SCARD_ATTR_VENDOR_NAME, SCARD_E_NO_READERS_AVAILABLE,
                             SCARD_LEAVE_CARD, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1,
                             SCARD_RESET_CARD, SCARD_S_SUCCESS, SCARD_SCOPE_USER,
                             SCARD_SHARE_SHARED, SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE,
                             SCARD_UNPOWER_CARD, SCardConnect, SCardControl,
                             SCardDisconnect, SCardEstablishContext, SCardGetAttrib,
                             SCardGetErrorMessage, SCardGetStatusChange, SCardListReaders,
                             SCardReconnect, SCardReleaseContext, SCardStatus, SCardTransmit,
                             SCARD_CTL_CODE)

DEFAULT_APDUS = [
    '00A4000C023F00',      # select MF
    '00B0000004',          # read binary (no EF selected)
    '00A4040C07A0000002471001',  # select an application that is not there
    '00A4020C02AAAA',      # select a file that is not there
    '0084000008',          # get challenge: length only is compared
    '00A4000C023F00',
]


def hexs(b):
    return ''.join('%02X' % x for x in b)


def find_card(ctx, sub, wait):
    end = time.monotonic() + wait
    while True:
        hr, readers = SCardListReaders(ctx, [])
        if hr == SCARD_S_SUCCESS:
            for r in readers:
                if sub and sub not in r:
                    continue
                hr, states = SCardGetStatusChange(ctx, 0, [(r, SCARD_STATE_UNAWARE)])
                if hr == SCARD_S_SUCCESS and states[0][1] & SCARD_STATE_PRESENT:
                    return r
        elif hr != SCARD_E_NO_READERS_AVAILABLE:
            print('list readers: ' + SCardGetErrorMessage(hr))
        if time.monotonic() > end:
            return None
        time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--reader', default='')
    ap.add_argument('--wait', type=float, default=15)
    ap.add_argument('--apdu', action='append')
    ap.add_argument('--no-extras', action='store_true', help='only the APDUs')
    ap.add_argument('--unpower', action='store_true',
                    help='connect and disconnect with SCARD_UNPOWER_CARD, nothing else')
    a = ap.parse_args()
    apdus = a.apdu or DEFAULT_APDUS
    hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    if hr != SCARD_S_SUCCESS:
        print('context: ' + SCardGetErrorMessage(hr))
        return 1
    try:
        reader = find_card(ctx, a.reader, a.wait)
        if reader is None:
            print('no card')
            return 2
        print('reader ' + reader)
        hr, card, proto = SCardConnect(ctx, reader, SCARD_SHARE_SHARED,
                                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
        if hr != SCARD_S_SUCCESS:
            print('connect: ' + SCardGetErrorMessage(hr))
            return 1
        print('protocol %d' % proto)
        hr, name, state, p, atr = SCardStatus(card)
        print('status %s atr %s' % (SCardGetErrorMessage(hr), hexs(atr)))
        if a.unpower:
            hr = SCardDisconnect(card, SCARD_UNPOWER_CARD)
            print('disconnect unpower: ' + SCardGetErrorMessage(hr))
            return 0 if hr == SCARD_S_SUCCESS else 1
        for apdu in apdus:
            hr, resp = SCardTransmit(card, proto, list(bytes.fromhex(apdu)))
            if hr != SCARD_S_SUCCESS:
                print('> %s : %s' % (apdu, SCardGetErrorMessage(hr)))
            elif apdu.startswith('0084'):
                print('> %s < %d bytes %s' % (apdu, len(resp), hexs(resp[-2:])))
            else:
                print('> %s < %s' % (apdu, hexs(resp)))
        if not a.no_extras:
            for attr in (SCARD_ATTR_VENDOR_NAME, SCARD_ATTR_VENDOR_IFD_TYPE, SCARD_ATTR_ATR_STRING):
                hr, val = SCardGetAttrib(card, attr)
                print('attr %08X: %s %s' % (attr, SCardGetErrorMessage(hr),
                                            hexs(val) if hr == SCARD_S_SUCCESS else ''))
            hr, out = SCardControl(card, SCARD_CTL_CODE(3400), [])
            print('control features: %s %s' % (SCardGetErrorMessage(hr),
                                               hexs(out) if hr == SCARD_S_SUCCESS else ''))
            hr, proto = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                       SCARD_RESET_CARD)
            print('reconnect reset: %s protocol %d' % (SCardGetErrorMessage(hr), proto))
            hr, resp = SCardTransmit(card, proto, list(bytes.fromhex(apdus[0])))
            print('> %s < %s' % (apdus[0], hexs(resp) if hr == SCARD_S_SUCCESS
                                 else SCardGetErrorMessage(hr)))
            hr = SCardDisconnect(card, SCARD_UNPOWER_CARD)
            print('disconnect unpower: ' + SCardGetErrorMessage(hr))
            hr, card, proto = SCardConnect(ctx, reader, SCARD_SHARE_SHARED,
                                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
            print('connect again: %s protocol %d' % (SCardGetErrorMessage(hr), proto))
            if hr != SCARD_S_SUCCESS:
                return 0
            hr, resp = SCardTransmit(card, proto, list(bytes.fromhex(apdus[0])))
            print('> %s < %s' % (apdus[0], hexs(resp) if hr == SCARD_S_SUCCESS
                                 else SCardGetErrorMessage(hr)))
        SCardDisconnect(card, SCARD_LEAVE_CARD)
        return 0
    finally:
        SCardReleaseContext(ctx)


if __name__ == '__main__':
    sys.exit(main())
