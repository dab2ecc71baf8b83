#!/usr/bin/env python3
"""Trace files of every version from one recorded file (version 150 or 160).

    trace_variants.py RECORDED.qtr OUTDIR

Writes OUTDIR/v160.qtr (when the recording has timing), v150.qtr, v106.qtr,
v105.qtr and v100.qtr with the recording's items, a reader renamed to a
name outside ASCII (part of it outside Windows-1252) and message lines with
Windows-1252 bytes above 0x7F (among them an undefined one), and cut.qtr, the
newest of them broken off inside the items.
"""
import struct
import sys
from pathlib import Path


class Reader:
    def __init__(self, data):
        self.d = data
        self.p = 0

    def u32(self):
        v = struct.unpack_from("<I", self.d, self.p)[0]
        self.p += 4
        return v

    def take(self, n):
        b = self.d[self.p:self.p + n]
        if len(b) != n:
            raise ValueError("the recorded file breaks off")
        self.p += n
        return b

    def wide(self):
        return self.take(self.u32())


def u32(v):
    return struct.pack("<I", v)


def wide(b):
    return u32(len(b)) + b


def parse(data):
    r = Reader(data)
    version = r.u32()
    if version not in (150, 160):
        raise ValueError(f"recorded version {version}: 150 or 160 expected")
    readers = []
    for _ in range(r.u32()):
        name, product, maker, instance, service = (r.wide() for _ in range(5))
        readers.append([name, product, maker, instance, service, r.u32(), r.u32()])
    items = []
    for _ in range(r.u32()):
        item_id, cmd, reader, status = r.u32(), r.u32(), r.u32(), r.u32()
        data_in = r.take(r.u32())
        data_out = r.take(r.u32())
        items.append([item_id, cmd, reader, status, data_in, data_out, r.take(14)])
    lines = []
    for _ in range(r.u32()):
        t = r.take(14)
        lines.append([t, r.take(r.u32())])
    timing = data[r.p:] if version == 160 else b""
    return version, readers, items, lines, timing


def write(version, readers, items, lines, timing):
    out = [u32(version), u32(len(readers))]
    for name, product, maker, instance, service, rid, removed in readers:
        if version >= 106:
            out.append(wide(name))
        out += [wide(product), wide(maker), wide(instance), wide(service), u32(rid)]
        if version >= 105:
            out.append(u32(removed))
    out.append(u32(len(items)))
    for item_id, cmd, reader, status, data_in, data_out, t in items:
        if version >= 150:
            out.append(u32(item_id))
        out += [u32(cmd), u32(reader), u32(status), u32(len(data_in)), data_in, u32(len(data_out)), data_out]
        if version >= 105:
            out.append(t)
    if version >= 105:
        out.append(u32(len(lines)))
        for t, text in lines:
            out += [t, u32(len(text)), text]
    if version == 160:
        out.append(timing)
    return b"".join(out)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    version, readers, items, lines, timing = parse(Path(sys.argv[1]).read_bytes())
    out = Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    if not readers or not items:
        sys.exit("trace_variants: the recording has no reader or no item")
    readers[0][0] = "Lecteur de carte é ü – 読取".encode("utf-16-le")
    readers[0][1] = "Produkt Größe ½".encode("utf-16-le")
    t = lines[0][0] if lines else items[0][6]
    lines += [[t, "Carte insérée: 5 € (Ä Ö ß)".encode("cp1252")],
              [t, b"undefined \x81 \x8d \x90 and &#x263A; and a NUL\x00 after"]]
    newest = version
    for v in ([160] if version == 160 else []) + [150, 106, 105, 100]:
        (out / f"v{v}.qtr").write_bytes(write(v, readers, items, lines, timing))
    full = write(newest, readers, items, lines, timing)
    # Inside the items: past the readers and half of the items' bytes.
    (out / "cut.qtr").write_bytes(full[:len(full) // 2])


if __name__ == "__main__":
    main()
