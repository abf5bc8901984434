#!/usr/bin/python3
"""Writes a small Parquet file byte by byte from the format documentation, with nothing but
the standard library, so that the reader is checked against a file it did not write itself.

Contents (two row groups, 5 + 2 rows):
  city   BYTE_ARRAY UTF8, optional: dictionary page + RLE_DICTIONARY v1 data page, Snappy
  n      INT64, optional: PLAIN, data page v2, uncompressed
  flag   BOOLEAN, required: PLAIN bit-packed, gzip
  price  DOUBLE, optional: PLAIN v1 page with BIT_PACKED-free RLE levels, uncompressed
  ts     INT64 TIMESTAMP(MILLIS, not UTC) logical type, required, PLAIN, gzip
  old    INT96 legacy timestamp, optional, PLAIN, Snappy
Usage: make_parquet_fixture.py OUTPUT
       make_parquet_fixture.py --logical [GROUPS] OUTPUT
       make_parquet_fixture.py --hostile dictionary|rows OUTPUT
  dictionary: a text column whose dictionary holds one gzip-compressed value of 60 MB and whose
              1,000 rows all name it (a file of some 60 KB that unpacks to 60 GB of text)
  rows:       an optional INT64 column of 500 million rows, all missing, in a few bytes of
              levels (a file of about 200 bytes whose frame takes 4.5 GB)
--logical: decimals in INT32, INT64, FIXED_LEN_BYTE_ARRAY and a 20-byte BYTE_ARRAY, and dates and
  timestamps (one dictionary-encoded) with values past datetime64[ns]; prints what each column
  should read as, as JSON: {"column": [value, ...]}, decimals as the nearest double's repr (as
  float(Decimal) gives it), date-times as nanoseconds or null. GROUPS (1 unless given) row
  groups of the same five rows.
"""
import decimal
import json
import gzip
import struct
import sys

# ---- thrift compact protocol -------------------------------------------------------------
STOP, TRUE, FALSE, BYTE, I16, I32, I64, DOUBLE, BINARY, LIST, SET, MAP, STRUCT = range(13)


def uvarint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag(n):
    return uvarint((n << 1) ^ (n >> 63))


class Struct:
    """Fields as (id, type, value); value is an int, bytes, Struct or list (elem_type, items)."""

    def __init__(self, *fields):
        self.fields = fields

    def encode(self):
        out = bytearray()
        last = 0
        for fid, ftype, value in self.fields:
            if ftype in (TRUE, FALSE):
                ftype = TRUE if value else FALSE
            delta = fid - last
            if 0 < delta <= 15:
                out.append((delta << 4) | ftype)
            else:
                out.append(ftype)
                out += zigzag(fid)
            last = fid
            out += encode_value(ftype, value)
        out.append(STOP)
        return bytes(out)


def encode_value(ftype, value):
    if ftype in (TRUE, FALSE):
        return b""
    if ftype in (I16, I32, I64):
        return zigzag(value)
    if ftype == BINARY:
        if isinstance(value, str):
            value = value.encode("utf-8")
        return uvarint(len(value)) + value
    if ftype == STRUCT:
        return value.encode()
    if ftype == LIST:
        etype, items = value
        head = bytes([(len(items) << 4) | etype]) if len(items) < 15 else bytes([0xF0 | etype]) + uvarint(len(items))
        return head + b"".join(encode_value(etype, v) for v in items)
    raise ValueError(ftype)


# ---- codecs ------------------------------------------------------------------------------
def snappy_literal(data):
    """A Snappy stream of literal elements only (valid, if not small)."""
    out = bytearray(uvarint(len(data)))
    pos = 0
    while pos < len(data):
        chunk = data[pos:pos + 60]
        out.append((len(chunk) - 1) << 2)  # literal tag, length - 1 in the upper six bits
        out += chunk
        pos += len(chunk)
    return bytes(out)


UNCOMPRESSED, SNAPPY, GZIP = 0, 1, 2


def compress(codec, data):
    if codec == SNAPPY:
        return snappy_literal(data)
    if codec == GZIP:
        return gzip.compress(data, mtime=0)
    return data


# ---- encodings ---------------------------------------------------------------------------
def rle_bitpacked_levels(levels):
    """Levels of bit width 1 as one bit-packed run (groups of 8, padded)."""
    groups = (len(levels) + 7) // 8
    out = bytearray(uvarint((groups << 1) | 1))
    for g in range(groups):
        byte = 0
        for i, v in enumerate(levels[g * 8:(g + 1) * 8]):
            byte |= (v & 1) << i
        out.append(byte)
    return bytes(out)


def rle_run(value, count, bit_width):
    return uvarint(count << 1) + value.to_bytes((bit_width + 7) // 8, "little")


def plain_strings(values):
    return b"".join(struct.pack("<I", len(v.encode())) + v.encode() for v in values)


def page_header(ptype, usize, csize, **sub):
    fields = [(1, I32, ptype), (2, I32, usize), (3, I32, csize)]
    for fid, s in sub.items():
        fields.append((int(fid[1:]), STRUCT, s))
    fields.sort(key=lambda f: f[0])
    return Struct(*fields).encode()


DATA_PAGE, DICTIONARY_PAGE, DATA_PAGE_V2 = 0, 2, 3
PLAIN, PLAIN_DICTIONARY, RLE, RLE_DICTIONARY = 0, 2, 3, 8


def v1_page(codec, num_values, levels, values, encoding=PLAIN):
    body = b""
    if levels is not None:
        lv = rle_bitpacked_levels(levels)
        body += struct.pack("<I", len(lv)) + lv
    body += values
    packed = compress(codec, body)
    hdr = page_header(DATA_PAGE, len(body), len(packed),
                      f5=Struct((1, I32, num_values), (2, I32, encoding), (3, I32, RLE), (4, I32, RLE)))
    return hdr + packed


def v2_page(num_values, levels, values):
    lv = rle_bitpacked_levels(levels)
    nulls = levels.count(0)
    hdr = page_header(DATA_PAGE_V2, len(lv) + len(values), len(lv) + len(values),
                      f8=Struct((1, I32, num_values), (2, I32, nulls), (3, I32, num_values), (4, I32, PLAIN),
                                (5, I32, len(lv)), (6, I32, 0), (7, FALSE, False)))
    return hdr + lv + values


def dict_chunk(codec, dictionary, indices, levels):
    dvals = plain_strings(dictionary)
    dpacked = compress(codec, dvals)
    out = page_header(DICTIONARY_PAGE, len(dvals), len(dpacked),
                      f7=Struct((1, I32, len(dictionary)), (2, I32, PLAIN_DICTIONARY))) + dpacked
    bw = max(1, (len(dictionary) - 1).bit_length())
    # indices: one bit-packed run of the present values
    present = [i for i in indices if i is not None]
    groups = (len(present) + 7) // 8
    bits = bytearray(uvarint((groups << 1) | 1))
    acc = nbits = 0
    for v in present + [0] * (groups * 8 - len(present)):
        acc |= v << nbits
        nbits += bw
        while nbits >= 8:
            bits.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    data_off = len(out)
    out += v1_page(codec, len(indices), levels, bytes([bw]) + bytes(bits), encoding=RLE_DICTIONARY)
    return out, data_off


def int96(days_since_epoch, nanos):
    return struct.pack("<qi", nanos, days_since_epoch + 2440588)


# ---- the file ----------------------------------------------------------------------------
INT64, INT96, DOUBLE_T, BYTE_ARRAY, BOOLEAN = 2, 3, 5, 6, 0
OPTIONAL, REQUIRED = 1, 0

groups = [
    {  # five rows
        "city": (["Zürich", None, "Oslo", "Zürich", "東京"]),
        "n": [1, None, -3, 9007199254740993, 0],
        "flag": [True, False, True, True, False],
        "price": [1.5, 2.25, None, -0.5, 1e300],
        "ts": [0, 1700000000123, -86400000, 1, 951782400000],
        "old": [(19000, 3600 * 10**9), None, (0, 0), (-1, 1), (20000, 123456789)],
    },
    {  # two rows
        "city": (["Oslo", None]),
        "n": [None, 42],
        "flag": [False, True],
        "price": [3.0, 4.0],
        "ts": [5, 6],
        "old": [None, (1, 0)],
    },
]


def write(path):
    out = bytearray(b"PAR1")
    row_groups = []
    for g in groups:
        nrows = len(g["flag"])
        chunks = []

        def add(name, ptype, codec, data, data_off=0, dict_off=None, encodings=(PLAIN, RLE)):
            start = len(out)
            out.extend(data)
            md = [(1, I32, ptype), (2, LIST, (I32, list(encodings))), (3, LIST, (BINARY, [name])), (4, I32, codec),
                  (5, I64, nrows), (6, I64, len(data)), (7, I64, len(data)), (9, I64, start + data_off)]
            if dict_off is not None:
                md.append((11, I64, start + dict_off))
            chunks.append(Struct((2, I64, start), (3, STRUCT, Struct(*md))))

        cities = g["city"]
        dictionary = sorted({c for c in cities if c is not None})
        idx = [None if c is None else dictionary.index(c) for c in cities]
        data, off = dict_chunk(SNAPPY, dictionary, idx, [0 if c is None else 1 for c in cities])
        add("city", BYTE_ARRAY, SNAPPY, data, data_off=off, dict_off=0,
            encodings=(PLAIN_DICTIONARY, RLE, RLE_DICTIONARY))

        ns = g["n"]
        add("n", INT64, UNCOMPRESSED,
            v2_page(nrows, [0 if v is None else 1 for v in ns], b"".join(struct.pack("<q", v) for v in ns if v is not None)))

        flags = g["flag"]
        bits = bytearray((len(flags) + 7) // 8)
        for i, f in enumerate(flags):
            if f:
                bits[i // 8] |= 1 << (i % 8)
        add("flag", BOOLEAN, GZIP, v1_page(GZIP, nrows, None, bytes(bits)))

        prices = g["price"]
        add("price", DOUBLE_T, UNCOMPRESSED,
            v1_page(UNCOMPRESSED, nrows, [0 if v is None else 1 for v in prices],
                    b"".join(struct.pack("<d", v) for v in prices if v is not None)))

        add("ts", INT64, GZIP, v1_page(GZIP, nrows, None, b"".join(struct.pack("<q", v) for v in g["ts"])))

        olds = g["old"]
        add("old", INT96, SNAPPY,
            v1_page(SNAPPY, nrows, [0 if v is None else 1 for v in olds],
                    b"".join(int96(*v) for v in olds if v is not None)))

        row_groups.append(Struct((1, LIST, (STRUCT, chunks)), (2, I64, 0), (3, I64, nrows)))

    def leaf(name, ptype, rep, *extra):
        return Struct((1, I32, ptype), (3, I32, rep), (4, BINARY, name), *extra)

    timestamp_millis = Struct((8, STRUCT, Struct((1, FALSE, False), (2, STRUCT, Struct((1, STRUCT, Struct()))))))
    schema = [
        Struct((4, BINARY, "schema"), (5, I32, 6)),
        leaf("city", BYTE_ARRAY, OPTIONAL, (6, I32, 0), (10, STRUCT, Struct((1, STRUCT, Struct())))),
        leaf("n", INT64, OPTIONAL),
        leaf("flag", BOOLEAN, REQUIRED),
        leaf("price", DOUBLE_T, OPTIONAL),
        leaf("ts", INT64, REQUIRED, (10, STRUCT, timestamp_millis)),
        leaf("old", INT96, OPTIONAL),
    ]
    total = sum(len(g["flag"]) for g in groups)
    meta = Struct((1, I32, 1), (2, LIST, (STRUCT, schema)), (3, I64, total), (4, LIST, (STRUCT, row_groups)),
                  (6, BINARY, "hand-made fixture")).encode()
    out += meta + struct.pack("<I", len(meta)) + b"PAR1"
    with open(path, "wb") as f:
        f.write(out)


def write_hostile(kind, path):
    """One column, one row group, sizes declared as they are: what makes them large is only what
    they expand to."""
    out = bytearray(b"PAR1")
    start = len(out)
    if kind == "dictionary":
        nrows, value = 1000, b"a" * (60 << 20)
        name, ptype, codec = "text", BYTE_ARRAY, GZIP
        dvals = struct.pack("<I", len(value)) + value
        dpacked = compress(GZIP, dvals)
        chunk = page_header(DICTIONARY_PAGE, len(dvals), len(dpacked),
                            f7=Struct((1, I32, 1), (2, I32, PLAIN_DICTIONARY))) + dpacked
        data_off = len(chunk)
        body = bytes([1]) + rle_run(0, nrows, 1)  # bit width 1, every row value 0
        packed = compress(GZIP, body)
        chunk += page_header(DATA_PAGE, len(body), len(packed),
                             f5=Struct((1, I32, nrows), (2, I32, RLE_DICTIONARY), (3, I32, RLE), (4, I32, RLE))) + packed
        usize = len(dvals) + len(body) + 64
        encodings, rep, dict_off = (PLAIN_DICTIONARY, RLE, RLE_DICTIONARY), REQUIRED, 0
    else:
        nrows = 500_000_000
        name, ptype, codec = "n", INT64, UNCOMPRESSED
        lv = rle_run(0, nrows, 1)
        body = struct.pack("<I", len(lv)) + lv
        chunk = page_header(DATA_PAGE, len(body), len(body),
                            f5=Struct((1, I32, nrows), (2, I32, PLAIN), (3, I32, RLE), (4, I32, RLE))) + body
        data_off, usize = 0, len(chunk)
        encodings, rep, dict_off = (PLAIN, RLE), OPTIONAL, None
    out += chunk
    md = [(1, I32, ptype), (2, LIST, (I32, list(encodings))), (3, LIST, (BINARY, [name])), (4, I32, codec),
          (5, I64, nrows), (6, I64, usize), (7, I64, len(chunk)), (9, I64, start + data_off)]
    if dict_off is not None:
        md.append((11, I64, start + dict_off))
    group = Struct((1, LIST, (STRUCT, [Struct((2, I64, start), (3, STRUCT, Struct(*md)))])), (2, I64, 0), (3, I64, nrows))
    schema = [Struct((4, BINARY, "schema"), (5, I32, 1)), Struct((1, I32, ptype), (3, I32, rep), (4, BINARY, name))]
    meta = Struct((1, I32, 1), (2, LIST, (STRUCT, schema)), (3, I64, nrows), (4, LIST, (STRUCT, [group]))).encode()
    out += meta + struct.pack("<I", len(meta)) + b"PAR1"
    with open(path, "wb") as f:
        f.write(out)


def write_logical(path, groups=1):
    """Row groups of the same five rows, a column chunk of one PLAIN page each but "when",
    whose dictionary page holds its values and whose data page names them."""
    INT32, FIXED = 1, 7
    DECIMAL, DATE, TIMESTAMP_MICROS = 5, 6, 10
    nrows = 5
    dec32 = [3, 7, -3, 2147483647, 1]
    dec64 = [3, 123456789012345678, -7, 0, 9007199254740993]
    decfixed = [3, -7, 1, 0, 12345]
    decwide = [3, -(10**39 + 7), 0, 1, 5]
    when_dict = [0, 10**17, 1700000000123456]   # microseconds; 10**17 is past 2262
    when_idx = [1, 2, 1, None, 1]
    days = [0, -106752, 19000, 2932897, 1]      # the second and the fourth lie past datetime64[ns]

    def decimal_meta(precision, scale, logical):
        extra = [(6, I32, DECIMAL), (7, I32, scale), (8, I32, precision)]
        if logical:
            extra.append((10, STRUCT, Struct((5, STRUCT, Struct((1, I32, scale), (2, I32, precision))))))
        return extra

    def dict_int64_chunk(dictionary, indices):
        dvals = b"".join(struct.pack("<q", v) for v in dictionary)
        out = page_header(DICTIONARY_PAGE, len(dvals), len(dvals),
                          f7=Struct((1, I32, len(dictionary)), (2, I32, PLAIN_DICTIONARY))) + dvals
        present = [i for i in indices if i is not None]
        bw = max(1, (len(dictionary) - 1).bit_length())
        body = bytes([bw]) + b"".join(rle_run(i, 1, bw) for i in present)
        data_off = len(out)
        out += v1_page(UNCOMPRESSED, len(indices), [0 if i is None else 1 for i in indices], body,
                       encoding=RLE_DICTIONARY)
        return out, data_off

    cols = [
        ("dec32", INT32, REQUIRED, decimal_meta(9, 1, True), b"".join(struct.pack("<i", v) for v in dec32)),
        ("dec64", INT64, REQUIRED, decimal_meta(18, 2, False), b"".join(struct.pack("<q", v) for v in dec64)),
        ("decfixed", FIXED, REQUIRED, decimal_meta(20, 3, True) + [(2, I32, 9)],
         b"".join(v.to_bytes(9, "big", signed=True) for v in decfixed)),
        ("decwide", BYTE_ARRAY, REQUIRED, decimal_meta(45, 5, True),
         b"".join(struct.pack("<I", 20) + v.to_bytes(20, "big", signed=True) for v in decwide)),
        ("when", INT64, OPTIONAL, [(6, I32, TIMESTAMP_MICROS)], None),
        ("day", INT32, REQUIRED, [(6, I32, DATE)], b"".join(struct.pack("<i", v) for v in days)),
    ]
    out = bytearray(b"PAR1")
    schema = [Struct((4, BINARY, "schema"), (5, I32, len(cols)))]
    for name, ptype, rep, extra, values in cols:
        schema.append(Struct(*sorted([(1, I32, ptype), (3, I32, rep), (4, BINARY, name)] + extra, key=lambda f: f[0])))
    row_groups = []
    for _ in range(groups):
        chunks = []
        for name, ptype, rep, extra, values in cols:
            start = len(out)
            if values is None:
                data, off = dict_int64_chunk(when_dict, when_idx)
                md_extra, encodings = [(11, I64, start)], [PLAIN_DICTIONARY, RLE, RLE_DICTIONARY]
            else:
                data, off, md_extra, encodings = v1_page(UNCOMPRESSED, nrows, None, values), 0, [], [PLAIN, RLE]
            out += data
            md = [(1, I32, ptype), (2, LIST, (I32, encodings)), (3, LIST, (BINARY, [name])), (4, I32, UNCOMPRESSED),
                  (5, I64, nrows), (6, I64, len(data)), (7, I64, len(data)), (9, I64, start + off)] + md_extra
            chunks.append(Struct((2, I64, start), (3, STRUCT, Struct(*md))))
        row_groups.append(Struct((1, LIST, (STRUCT, chunks)), (2, I64, 0), (3, I64, nrows)))
    meta = Struct((1, I32, 1), (2, LIST, (STRUCT, schema)), (3, I64, nrows * groups),
                  (4, LIST, (STRUCT, row_groups))).encode()
    out += meta + struct.pack("<I", len(meta)) + b"PAR1"
    with open(path, "wb") as f:
        f.write(out)

    def nearest(values, scale):
        return [repr(float(decimal.Decimal(v).scaleb(-scale))) for v in values]

    def ns(v, unit):
        n = v * unit
        return n if -2**63 < n < 2**63 else None

    return {
        "dec32": nearest(dec32, 1) * groups, "dec64": nearest(dec64, 2) * groups,
        "decfixed": nearest(decfixed, 3) * groups, "decwide": nearest(decwide, 5) * groups,
        "when": [None if i is None else ns(when_dict[i], 1000) for i in when_idx] * groups,
        "day": [ns(d, 86400 * 10**9) for d in days] * groups,
    }


if __name__ == "__main__":
    if sys.argv[1] == "--logical":
        print(json.dumps(write_logical(sys.argv[-1], int(sys.argv[2]) if len(sys.argv) > 3 else 1)))
    elif sys.argv[1] == "--hostile":
        write_hostile(sys.argv[2], sys.argv[3])
    else:
        write(sys.argv[1])
