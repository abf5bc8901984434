"""The Cloud Worker's Dask engine: a worksheet's full data as a partitioned Dask frame on a
dask.distributed cluster, its steps run with the step engine's semantics.

Row-wise steps run partition by partition through velmora_partition (the core engine in the
cluster's own python3); steps that depend on a whole column first compute what they need with a
Dask reduction; sort and group by go through Dask's shuffles. Imported by the worker's embedded
interpreter; every entry point is called with the interpreter lock held and raises Refused or
ClusterLost with a message for the user (a load or step that its stop ended, Stopped).
"""

import contextlib
import io
import json
import math
import logging
import multiprocessing
import os
import resource
import threading
import time
import weakref

import numpy as np
import pandas as pd

import dask
import dask.dataframe as dd
from distributed import Client, LocalCluster, Nanny, Scheduler, Worker, futures_of, wait
from distributed.security import Security

MODULE_DIR = os.path.dirname(os.path.abspath(__file__))

# dask.config is process-wide: one worksheet's Dask work at a time.
_lock = threading.RLock()

# Every session of this process, for the worker's exit.
_sessions = weakref.WeakSet()


class Refused(Exception):
    """A step or request this engine does not run; the message is for the user."""


class Differs(str):
    """A step's note that says how its result differs from the core engine's: a warning."""


class ClusterLost(Exception):
    """The cluster went away during a request."""


class TooLarge(Exception):
    """Rows to gather into the worker that exceed its memory budget; the message is for the user."""


class Stopped(Exception):
    """A load or step that its stop ended: the cluster's work for it was cancelled and nothing
    of it is kept."""


# How often a load's or step's waits on the cluster look at its stop.
_STOP_LOOK_SECS = 0.02

_STEP_STOPPED = ('The step was stopped on the Dask cluster: its work there was cancelled and nothing '
                 'of it was kept')


def _stop_text(path):
    return ("The read of '%s' on the Dask engine was cancelled: its partitions' reads were stopped "
            "and nothing was read" % os.path.basename(path))


def _test_gate(path, part):
    """Tests: a partition read of a file for which the folder VELMORA_DASK_TEST_READ_GATE holds
    '<name>.hold' leaves '<name>.<part>.read' there as it starts, then waits while the hold is
    there, so that a test knows the partitions are being read and holds them under way."""
    gate = os.environ.get('VELMORA_DASK_TEST_READ_GATE')
    if not gate:
        return
    name = os.path.basename(path)
    hold = os.path.join(gate, name + '.hold')
    if not os.path.exists(hold):
        return
    open(os.path.join(gate, '%s.%s.read' % (name, part)), 'wb').close()
    while os.path.exists(hold):
        time.sleep(0.05)


def _step_gate(name):
    """Tests: a partition of a step computed on the cluster, while the folder
    VELMORA_DASK_TEST_READ_GATE holds '<name>.watch', leaves '<name>.<unique>.begun' there as it
    starts, then waits while '<name>.hold' is there (name: the step's type, or 'sums' for the
    sums of an average)."""
    gate = os.environ.get('VELMORA_DASK_TEST_READ_GATE')
    if not gate or not os.path.exists(os.path.join(gate, name + '.watch')):
        return
    try:
        from distributed import get_worker
        get_worker()
    except ValueError:
        return  # this process's own run of the step (its result's description, a probe)
    import uuid
    open(os.path.join(gate, '%s.%s.begun' % (name, uuid.uuid4().hex)), 'wb').close()
    while os.path.exists(os.path.join(gate, name + '.hold')):
        time.sleep(0.05)


def _partition_module():
    import velmora_partition
    return velmora_partition


# --- functions the cluster runs (module level, so they pickle by reference)

_GATED = bool(os.environ.get('VELMORA_DASK_TEST_READ_GATE'))


def _apply(pdf, step_json, first_row=0):
    if _GATED:
        _step_gate(json.loads(step_json)[0].get('step_type'))
    return _partition_module().apply_step(pdf, step_json, first_row)


def _first_failed_part(held):
    """(number, error) of the lowest partition of a persisted frame whose task failed, or None."""
    try:
        by_key = {f.key: f for f in futures_of(held)}
        for number, key in enumerate(held.__dask_keys__()):
            f = by_key.get(key)
            if f is not None and f.status == 'error':
                return number, f.exception()
    except Exception:
        pass  # the error as it arrived
    return None


def _measured_objects(values, estimate):
    try:
        found = _partition_module().object_bytes(values)
    except Exception:
        found = None
    return estimate(values) if found is None else found


def _register_sizes():
    """Frames measured by their distinct objects in the processes that run our steps: dask's
    estimate counts each text cell as a str of its own, and a state whose cells share a few
    strs was held at several times its size and spilled while memory was free."""
    from dask.sizeof import sizeof
    sizeof(pd.DataFrame())  # dask's own pandas sizes first, so that ours stand over them

    def estimate(values):
        # dask's own estimate: a sample of the cells, each an object of its own
        if not len(values):
            return 0
        sample = np.random.choice(values, size=20, replace=True)
        return sum(map(sizeof, sample)) / 20 * len(values)

    @sizeof.register(pd.DataFrame)
    def frame_size(df):
        p = sizeof(df.index)
        for _, col in df.items():
            p += col.memory_usage(index=False)
            if col.dtype == object:
                p += _measured_objects(col._values, estimate)
        return int(p) + 1000

    @sizeof.register(pd.Series)
    def series_size(s):
        p = int(s.memory_usage(index=True))
        if s.dtype == object:
            p += _measured_objects(s._values, estimate)
        if s.index.dtype == object:
            p += estimate(s.index)
        return int(p) + 1000


_register_sizes()


# Text columns move through a shuffle as codes into the whole column's distinct values (a
# shuffle pickles every str it moves; codes move as one array): columns whose distinct values
# in each partition are at most _CODED_MAX.
_CODED_MAX = 20000


def _distinct_text(s):
    v = s.dropna()
    if len(v) == 0:
        return []
    u = pd.unique(v.to_numpy())
    if len(u) > _CODED_MAX or len(u) * 4 > len(v) + 64:
        return None
    return u.tolist()


def _coded_columns(ddf, compute=dask.compute):
    """{column: its distinct values} for the text columns worth moving as codes; compute(*values)
    as dask.compute."""
    text = [c for c in ddf.columns if ddf._meta[c].dtype == object]
    if not text:
        return {}
    found = compute(*[ddf[c].map_partitions(_each_of, _distinct_text, meta=(c, object)) for c in text])
    coded = {}
    for c, parts in zip(text, found):
        parts = parts.tolist()
        if any(p is None for p in parts):
            continue
        values = pd.unique(np.asarray([v for p in parts for v in p], dtype=object))
        # Codes stand for str values only: 1, 1.0 and True are one key to a hash table.
        if len(values) and pd.api.types.infer_dtype(values, skipna=False) != 'string':
            continue
        coded[c] = values
    return coded


def _encode(pdf, coded):
    out = pdf.copy()
    for c, values in coded.items():
        out[c] = pd.Categorical(out[c], categories=values)
    return out


def _decode(pdf, coded):
    if not coded:
        return pdf
    out = pdf.copy()
    for c, values in coded.items():
        codes = out[c].cat.codes.to_numpy()
        text = np.asarray(values, dtype=object).take(codes)
        if (codes < 0).any():
            text[codes < 0] = None  # missing, as the core engine reads it
        out[c] = pd.Series(text, index=out.index, dtype=object)
    return out


_CHANGES = 'velmora_read_changes'


def _read_groups(arg):
    """The groups' frame, what their read changed in its attrs: [(column, missing date-times,
    rounded decimals)], which _read_changes gives as the partition is held (and again when a
    load of the same file finds it held)."""
    path, first, count = arg
    _test_gate(path, first)
    pdf, changes = _partition_module().read_row_groups(path, first, count)
    if changes:
        pdf.attrs[_CHANGES] = changes
    return pdf


def _read_changes(pdf):
    return pdf.attrs.get(_CHANGES, [])


def _added_changes(parts, columns):
    """The partitions' read changes added up, one a column, in the frame's column order."""
    rows, rounded = {}, {}
    for part in parts:
        for name, n, r in part:
            rows[name] = rows.get(name, 0) + int(n)
            rounded[name] = rounded.get(name, False) or bool(r)
    order = {c: i for i, c in enumerate(columns)}
    return [(c, rows[c], rounded[c]) for c in sorted(rows, key=lambda c: order.get(c, len(order)))]


def _reindex_like(pdf, columns, fills):
    # A partition lacks the columns that only other partitions' values make (one-hot
    # categories, split parts): added with the value that an absent one takes.
    for name in columns:
        if name not in pdf.columns:
            fill = fills.get(name)
            if fill is None:
                pdf[name] = pd.Series([None] * len(pdf), index=pdf.index, dtype=object)
            else:
                pdf[name] = pd.Series(np.full(len(pdf), fill[0], dtype=fill[1]), index=pdf.index)
    return pdf[list(columns)]


def _apply_reindexed(pdf, step_json, columns, fills):
    return _reindex_like(_apply(pdf, step_json), columns, fills)


def _category_codes(pdf, column, new_name, mapping, dtype):
    out = pdf.copy()
    codes = out[column].map(mapping)
    out[new_name] = codes.fillna(-1).astype(dtype)
    return out


_PART = '__velmora_part'

# A step's result with no more rows than this is ordered in one partition (tests set less,
# to order a few rows across partitions).
_ONE_PARTITION_ROWS = int(os.environ.get('VELMORA_DASK_TEST_ONE_PARTITION_ROWS') or 1_000_000)


def _spread(s, k):
    # Up to k values spread evenly over a partition's sorted values (the sort's ranges).
    v = s.dropna().sort_values()
    if len(v) <= k:
        return v
    return v.iloc[np.linspace(0, len(v) - 1, k).astype(int)]


def _place(pdf, column, bounds, ascending):
    out = pdf.copy()
    s = out[column]
    part = np.full(len(out), len(bounds) + 1, dtype='int64')  # missing values: the last range
    known = s.notna().to_numpy()
    if known.any():
        b = np.asarray(bounds, dtype=object) if s.dtype == object else np.asarray(bounds)
        vals = s[known].to_numpy()
        pos = np.searchsorted(b, vals, side='right')
        part[known] = pos if ascending else len(bounds) - pos
    out[_PART] = part
    return out


def _sort_part(pdf, step_json, coded):
    return _apply(_decode(pdf.drop(columns=[_PART]), coded).reset_index(drop=True), step_json)


def _group_part(pdf, step_json, coded):
    return _apply(_decode(pdf, coded), step_json)


def _fill_values(pdf, fills, average):
    out = pdf.copy()
    for name, value in fills.items():
        if average and out[name].dtype == np.float32:
            # float32 stays float32, as pandas' fillna with its float32 mean keeps it.
            out[name] = out[name].fillna(np.float32(value))
        elif average:
            out[name] = out[name].astype('float64').fillna(value)
        else:
            out[name] = out[name].fillna(value)
    return out


_NUMPY_RUN = 8192


def _run_sums(pdf, columns, first, f64=False, centres=None):
    """{column: (missing, [(run, whole, numpy's sum of the run or its values here)])} of a
    partition whose first row is row `first` of the frame; a missing value is 0 in its place.
    A float32 column sums in float32 unless f64; with centres, the squares of each value's
    distance to its column's centre are summed (a float32 column's squared in float32, as
    pandas' variance squares them, then summed as f64 says)."""
    if _GATED:
        _step_gate('sums')
    out = {}
    n = len(pdf)
    for c in columns:
        s = pdf[c]
        kind = np.float32 if s.dtype == np.float32 and not f64 else np.float64
        v = s.astype(kind).to_numpy(dtype=kind, na_value=np.nan)
        gaps = np.isnan(v)
        if centres is not None:
            if s.dtype == np.float32:
                v32 = s.to_numpy(dtype=np.float32, na_value=np.nan)
                d = np.float32(centres[c]) - v32
                v = (d * d).astype(kind)
            else:
                d = kind(centres[c]) - v
                v = d * d
        v = np.where(gaps, kind(0), v).astype(kind)
        runs = []
        b = first
        while b < first + n:
            k = b // _NUMPY_RUN
            e = min(first + n, (k + 1) * _NUMPY_RUN)
            piece = v[b - first:e - first]
            if b == k * _NUMPY_RUN and e == (k + 1) * _NUMPY_RUN:
                runs.append((k, True, piece.sum(dtype=kind)))
            else:
                runs.append((k, False, piece.copy()))
            b = e
        out[c] = (int(gaps.sum()), runs)
    return out


def _split_width(s, sep, n):
    parts = s.dropna().astype(str).str.count(_re_escape(sep)) + 1
    width = int(parts.max()) if len(parts) else 0
    return min(width, n + 1) if n > 0 else width


def _re_escape(sep):
    import re
    return re.escape(sep)


def _csv_options(choices):
    """pandas' read_csv options for the choices the core engine's reader made for a file
    (separator, encoding; the double quote and the point as decimal mark), each decimal read as
    the double nearest its digits, as the core engine reads it (read_csv's own parser misses
    some by a bit: 0.30000000000000004 as 0.3)."""
    choices = choices or {}
    # No separator: every line is one field, as a NUL byte splits none of a text's lines.
    sep = choices.get('sep', ',')
    return {'sep': sep if sep else '\x00', 'quotechar': '"', 'decimal': '.',
            'encoding': choices.get('encoding') or 'utf-8', 'encoding_errors': 'replace',
            'float_precision': 'round_trip'}


def _utf8_copy(path, encoding, folder, stopped=None):
    """A file whose byte-order mark says UTF-16 as its UTF-8 copy in folder, decoded piece by
    piece in bounded memory (stopped() looked at between them), for the blocks of bytes to read;
    UTF-32 and text that is not UTF-16 throughout are refused with why, as the core engine
    refuses them."""
    import codecs
    name = os.path.basename(path)
    if encoding == 'utf-32':
        raise Refused("Could not read '%s': its byte-order mark says UTF-32, which this reader does not read. "
                      "Save it as UTF-8 or UTF-16." % name)
    copy = os.path.join(folder, name)
    # "utf-16" is told by its mark; "utf-16-le" and "utf-16-be" by the bytes of a file without one.
    says = "its byte-order mark says UTF-16" if encoding == 'utf-16' else "its bytes show UTF-16"
    decoder, done = codecs.getincrementaldecoder(encoding)('strict'), 0
    with open(path, 'rb') as src, open(copy, 'wb') as out:
        while True:
            if stopped is not None and stopped():
                raise Stopped(_stop_text(path))
            piece = src.read(1 << 22)
            try:
                out.write(decoder.decode(piece, final=not piece).encode('utf-8'))
            except UnicodeDecodeError as e:
                raise Refused("Could not read '%s': %s, but at byte %d it holds %s. "
                              "Nothing was read." % (name, says, max(done + e.start - len(e.object) + len(piece), 0),
                                                     e.reason)) from None
            if not piece:
                break
            done += len(piece)
    return copy


# Bytes no text holds, one of which stands for a NUL while read_csv reads a block: read_csv
# ends a text at a NUL, where the core engine keeps it in its value.
_SPARE_BYTES = bytes(range(1, 9)) + b'\x0b\x0c' + bytes(range(14, 32)) + b'\x7f'


def _read_block(block, header, dtypes=None, opts=None):
    opts = opts or {}
    data = header + block if header else block
    spare = None
    # A text without separator is read with NUL as one: its own NULs must go first, or each
    # would split its line into fields.
    if b'\x00' in data:
        spare = next((chr(b) for b in _SPARE_BYTES if bytes((b,)) not in data), None)
        if spare is None and opts.get('sep') == '\x00':
            raise Refused("The text holds every control character: it cannot be read as one column")
    if spare is None:
        return pd.read_csv(io.BytesIO(data), dtype=dtypes, **opts)
    pdf = pd.read_csv(io.BytesIO(data.replace(b'\x00', spare.encode('ascii'))), dtype=dtypes, **opts)
    for j in range(pdf.shape[1]):
        if pdf.iloc[:, j].dtype == object:
            pdf.isetitem(j, pdf.iloc[:, j].map(lambda v: v.replace(spare, '\x00') if isinstance(v, str) else v))
    return pdf.rename(columns=lambda c: c.replace(spare, '\x00') if isinstance(c, str) else c)


def _block_kind(s):
    """A block column's type as its own rows give it, told apart where the type alone does not
    say what the file holds: a column without a value ('gap', whatever read_csv typed it),
    True/False with a gap (object, 'truth')."""
    if not s.notna().any():
        return 'gap' if len(s) else str(s.dtype)
    if s.dtype == object and all(isinstance(v, (bool, np.bool_)) for v in s.dropna()):
        return 'truth'
    if s.dtype == object and _big_wholes(s):
        return 'float64'
    if str(s.dtype) == 'int64' and bool((s < 0).any()):
        return 'int64-'  # below 0: with whole numbers past int64 elsewhere, texts
    return str(s.dtype)


_GAP_TEXTS = ['', 'NA', 'N/A', 'NaN', 'nan', 'n/a', '#NA', 'NULL', 'null', '-NaN', '-nan', '#N/A', '<NA>', '1.#IND',
              '-1.#IND', '1.#QNAN', '#N/A N/A', '-1.#QNAN']


def _big_wholes(s):
    """Whether a block column that read_csv left as texts holds whole numbers past int64 (none
    below 0) and a gap, which read_csv leaves as its text: decimals for the core engine."""
    marked = s.isin(_GAP_TEXTS) | s.isna()
    present = s[~marked]
    if not marked.any() or not len(present) or not all(isinstance(v, str) for v in present):
        return False
    if not present.str.fullmatch(r'[ \t]*[+-]?[0-9]+[ \t]*').all():
        return False
    values = [int(v) for v in present]
    return min(values) >= 0 and max(values) < 2 ** 64


def _block_types(pdf):
    return len(pdf), list(pdf.columns), [_block_kind(pdf[c]) for c in pdf.columns], [str(t) for t in pdf.dtypes]


_EXACT_INT = 1 << 53  # integers a float64 holds exactly


def _as_file_types(pdf, dtypes, block, header, opts=None):
    """A block read with the types its own rows gave, in the types of the whole file: integer
    columns of a file with decimals become float64 (the same values); any other difference
    reads the block again with the file's types, as they are read from text."""
    cast = {}
    for c, t in dtypes.items():
        have = str(pdf[c].dtype)
        if have == t:
            continue
        if have == 'int64' and t == 'float64' and (len(pdf) == 0 or pdf[c].abs().max() < _EXACT_INT):
            cast[c] = t
            continue
        if t == 'boolean' and _block_kind(pdf[c]) in ('bool', 'truth', 'gap'):
            cast[c] = t
            continue
        return _read_block(block, header, dtypes, opts)
    return pdf.astype(cast) if cast else pdf


def _each_of(pdf, each):
    return pd.Series([each(pdf)], dtype=object)


def _rows_and_types(pdf):
    # The rows, each column's type and whether it holds a value here, and what the core engine's
    # step told of these rows.
    held = pdf.notna().any()
    return len(pdf), {c: (pdf[c].dtype, bool(held[c])) for c in pdf.columns}, list(pdf.attrs.get('velmora_told', ()))


def _valueless_cast(pdf, types):
    cast = {c: t for c, t in types.items() if pdf[c].dtype != t and not pdf[c].notna().any()}
    return pdf.astype(cast) if cast else pdf


def _typed_by_values(ddf, found):
    """The frame with each column of the type its values have in the partitions that hold one.
    The core engine types a function's result by its values: over a partition without one (no
    rows, or only gaps) it has no type of its own, and neither has the frame's description,
    made from no rows, which the empty partitions of a later shuffle take."""
    meta = ddf._meta
    wanted, cast = {}, {}
    for c in meta.columns:
        typed = [t[c][0] for _, t, *_ in found if t[c][1]]
        want = typed[0] if typed else meta[c].dtype
        if want != meta[c].dtype:
            wanted[c] = want
        if any(t[c][0] != want and not t[c][1] for _, t, *_ in found):
            cast[c] = want
    if cast:
        return ddf.map_partitions(_valueless_cast, cast, meta=meta.astype(wanted), enforce_metadata=False)
    if wanted:
        return dd.core.new_dd_object(ddf.dask, ddf._name, meta.astype(wanted), ddf.divisions)
    return ddf


def _unify(types):
    """The type of a column over the file, from its blocks' kinds (_block_kind), as the core
    engine's reader gives it: a gap makes whole numbers decimals and truth values nullable;
    True/False in one block and texts in another are texts."""
    gap = 'gap' in types or 'truth' in types
    kinds = set(types) - {'gap'}
    if not kinds:
        return 'float64'
    whole = {'int64', 'int64-', 'uint64'}
    if kinds <= whole:
        if 'uint64' in kinds and 'int64-' in kinds:
            return 'object'  # the core engine keeps such a mix as text
        return 'float64' if gap else ('uint64' if 'uint64' in kinds else 'int64')
    if kinds <= whole | {'float64'}:
        return 'float64'
    if kinds <= {'bool', 'truth'}:
        return 'boolean' if gap else 'bool'
    return 'object'


def _quotes_in(path, begin, end):
    """The double quotes among the file's bytes [begin, end), read in bounded pieces."""
    n = 0
    with open(path, 'rb') as f:
        f.seek(begin)
        left = end - begin
        while left > 0:
            piece = f.read(min(left, 1 << 22))
            if not piece:
                break
            left -= len(piece)
            n += piece.count(b'"')
    return n


def _record_end(f, pos, inside, size):
    """The position after the first line feed at or after pos outside quotes (inside: whether
    pos lies in a quoted field, from the quotes before it), else the file's end."""
    f.seek(pos)
    while True:
        piece = f.read(1 << 16)
        if not piece:
            return size
        at = 0
        while True:
            nl = piece.find(b'\n', at)
            if nl < 0:
                inside ^= piece.count(b'"', at) & 1
                break
            inside ^= piece.count(b'"', at, nl) & 1
            if not inside:
                return pos + nl + 1
            at = nl + 1
        pos += len(piece)


def _file_bytes(path, begin, end):
    _test_gate(path, begin)
    with open(path, 'rb') as f:
        f.seek(begin)
        return f.read(end - begin)


def _record_blocks(path, blocksize, compute=dask.compute):
    """The file's bytes in blocks of about blocksize that each end at a record's end, as the core
    engine's reader splits a file: a quoted field may hold line feeds, so the parity of the
    quotes before a block's nominal start (counted on the cluster, a block each) tells whether
    it lies in a quoted field, and the block begins after the first line feed outside quotes
    from there. A quote inside an unquoted field fools the parity only where a quoted field
    holds a line feed too: every line feed ends a record otherwise."""
    from dask import delayed
    size = os.path.getsize(path)
    offsets = list(range(0, max(size, 1), blocksize))
    counts = compute(*[delayed(_quotes_in)(path, b, min(size, b + blocksize)) for b in offsets[:-1]])
    starts, parity = [0], 0
    with open(path, 'rb') as f:
        for k in range(1, len(offsets)):
            parity += counts[k - 1]
            starts.append(_record_end(f, offsets[k], parity & 1, size))
    starts.append(size)
    return [delayed(_file_bytes)(path, starts[k], max(starts[k], starts[k + 1])) for k in range(len(offsets))]


def _read_csv(path, blocksize, hold, hold_with, choices=None, compute=dask.compute):
    """The file in blocks of about blocksize bytes that end at records' ends (_record_blocks),
    each column of the type the whole file gives it, as the core engine's
    reader looks at every row (read_csv's inference from the first rows fails on a column
    whose first missing value comes late). Each block is parsed once with the types its own
    rows give and held; the blocks whose types differ from the file's are then brought to
    them. hold(frame) computes a frame and keeps it on the cluster; hold_with(frame, each) as
    well, giving each(partition) of its partitions; compute(*values) as dask.compute."""
    from dask import delayed
    blocks = _record_blocks(path, blocksize, compute)
    opts = _csv_options(choices)
    # The header is the record after the blank lines, which the first block holds (a quoted
    # name may hold a line feed); the other blocks are read after it, without a byte-order mark.
    blank = int((choices or {}).get('blank_lines') or 0)
    with open(path, 'rb') as f:
        for _ in range(blank):
            f.readline()
        begin = f.tell()
        end = _record_end(f, begin, 0, os.path.getsize(path))
        f.seek(begin)
        header = f.read(end - begin)
    if header.startswith(b'\xef\xbb\xbf'):
        header = header[3:]
    if not header.endswith(b'\n'):
        header += b'\n'
    heads = [b''] + [header] * (len(blocks) - 1)
    block_opts = [dict(opts, skiprows=blank) if blank else opts] + [opts] * (len(blocks) - 1)
    read = [delayed(_read_block)(b, h, None, o) for b, h, o in zip(blocks, heads, block_opts)]
    first = _read_block(header, b'', None, opts)
    held, found = hold_with(dd.from_delayed(read, meta=first, verify_meta=False), _block_types)
    parts = held.to_delayed()
    columns = found[0][1]
    rows = sum(f[0] for f in found)
    dtypes = {}
    for i, c in enumerate(columns):
        dtypes[c] = _unify([f[2][i] for f in found if f[0] > 0] or [found[0][2][i]])
    meta = _read_block(header, b'', dtypes, opts)
    if all(f[3] == [dtypes[c] for c in columns] for f in found):
        # The held blocks as they are, described by the file's types.
        return dd.core.new_dd_object(held.dask, held._name, meta, held.divisions), rows
    typed = [p if f[3] == [dtypes[c] for c in columns] else delayed(_as_file_types)(p, dtypes, b, h, o)
             for p, f, b, h, o in zip(parts, found, blocks, heads, block_opts)]
    return hold(dd.from_delayed(typed, meta=meta, verify_meta=False)), rows


# --- the profile of a worksheet's data, computed on the cluster

# Values of a range the exact quantiles gather into this process once narrowed to it.
_GATHER_VALUES = int(os.environ.get('VELMORA_DASK_TEST_GATHER_VALUES') or 200000)
_QUANTILE_BINS = 1024


def _core_dtype_name(dtype):
    """A column type as the core engine names it: pandas' nullable types by their numpy names."""
    if isinstance(dtype, pd.BooleanDtype):
        return 'bool'
    if isinstance(dtype, pd.StringDtype):
        return 'object'
    if isinstance(dtype, pd.api.extensions.ExtensionDtype) and not isinstance(dtype, pd.CategoricalDtype) \
            and getattr(dtype, 'numpy_dtype', None) is not None:
        return str(dtype.numpy_dtype)
    return str(dtype)


def _profile_kind(dtype):
    if pd.api.types.is_bool_dtype(dtype):
        return 'bool'
    if pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_timedelta64_dtype(dtype):
        return 'num'
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return 'date'
    if dtype == object or isinstance(dtype, pd.CategoricalDtype):
        return 'text'
    return 'other'


def _numbers(s):
    return s.dropna().to_numpy(dtype='float64')


def _date_ns(s):
    v = s.dropna()
    if getattr(v.dtype, 'tz', None) is not None:
        v = v.dt.tz_convert('UTC').dt.tz_localize(None)
    return v.to_numpy().astype('datetime64[ns]').astype('int64')


def _texts(s):
    return s.dropna().astype(object).map(str)


def _comoments(x, y):
    both = ~(np.isnan(x) | np.isnan(y))
    n = int(both.sum())
    if n == 0:
        return (0, 0.0, 0.0, 0.0, 0.0, 0.0)
    a, b = x[both], y[both]
    mx, my = a.mean(), b.mean()
    dx, dy = a - mx, b - my
    return (n, float(mx), float(my), float((dx * dx).sum()), float((dy * dy).sum()), float((dx * dy).sum()))


def _merge_comoments(acc, o):
    if o[0] == 0:
        return acc
    if acc[0] == 0:
        return o
    n, mx, my, cxx, cyy, cxy = acc
    t = n + o[0]
    dx, dy = o[1] - mx, o[2] - my
    return (t, mx + dx * o[0] / t, my + dy * o[0] / t, cxx + o[3] + dx * dx * n * o[0] / t,
            cyy + o[4] + dy * dy * n * o[0] / t, cxy + o[5] + dx * dy * n * o[0] / t)


def _profile_part(pdf, kinds, numeric):
    """What one partition adds to the profile's first figures."""
    cols = []
    for c, kind in kinds:
        s = pdf[c]
        d = {'missing': int(s.isna().sum())}
        if kind in ('num', 'bool'):
            v = _numbers(s)
            d.update(n=len(v), sum=float(v.sum()), zeros=int((v == 0).sum()),
                     min=float(v.min()) if len(v) else None, max=float(v.max()) if len(v) else None)
        elif kind == 'date':
            v = _date_ns(s)
            d.update(min=int(v.min()) if len(v) else None, max=int(v.max()) if len(v) else None)
        elif kind == 'text':
            lengths = _texts(s).str.len().to_numpy()
            d.update(min_len=int(lengths.min()) if len(lengths) else None,
                     max_len=int(lengths.max()) if len(lengths) else None, total_len=float(lengths.sum()))
        cols.append(d)
    values = [pdf[c].to_numpy(dtype='float64', na_value=np.nan) for c in numeric]
    pairs = [_comoments(values[a], values[b]) for a in range(len(values)) for b in range(a, len(values))]
    return {'rows': len(pdf), 'bytes': _frame_bytes(pdf), 'cols': cols, 'pairs': pairs}


def _frame_bytes(pdf):
    return int(pdf.memory_usage(deep=True, index=False).sum())


def _rows_and_bytes(pdf):
    return len(pdf), _frame_bytes(pdf)


def _take_rows(pdf, positions):
    return pdf.iloc[positions]


def _rows_between(pdf, first, end):
    return pdf.iloc[first:end]


# An export holds the piece it writes in a few forms at once (the bytes as they arrive, the
# frame, the core engine's copy, what it encodes): a piece takes this share of the budget.
_EXPORT_PIECES = 4


def _size_text(n):
    for unit in ('B', 'KB', 'MB', 'GB'):
        if n < 1024 or unit == 'GB':
            return ('%d %s' % (n, unit)) if unit == 'B' else ('%.1f %s' % (n, unit))
        n /= 1024.0


def _spread_part(pdf, numeric_ranges):
    """Squared distances to the mean and the histogram of each numeric column, as the core
    engine bins them: bin k of (x - lo) / width, clamped."""
    out = []
    for c, mean, lo, hi, bins in numeric_ranges:
        v = _numbers(pdf[c])
        ss = float(((v - mean) ** 2).sum()) if len(v) else 0.0
        hist = None
        if bins:
            w = (hi - lo) / bins
            k = np.clip(((v - lo) / w).astype('int64'), 0, bins - 1) if len(v) else np.zeros(0, dtype='int64')
            hist = np.bincount(k, minlength=bins).tolist()
        out.append((ss, hist))
    return out


def _bin_of(v, edges):
    return np.clip(np.searchsorted(edges, v, side='right') - 1, 0, len(edges) - 2)


def _range_counts(pdf, column, ranges):
    v = _numbers(pdf[column])
    out = []
    for lo, hi in ranges:
        below = int((v < lo).sum())
        inside = v[(v >= lo) & (v <= hi)]
        edges = np.linspace(lo, hi, _QUANTILE_BINS + 1)
        out.append((below, np.bincount(_bin_of(inside, edges), minlength=_QUANTILE_BINS).tolist()))
    return out


def _values_in(pdf, column, lo, hi):
    v = _numbers(pdf[column])
    return v[(v >= lo) & (v <= hi)]


def _distinct_part(vc, top_values):
    """(distinct values, the most frequent of them) of one partition of value counts."""
    vc = vc[vc > 0]
    if not len(vc):
        return (0, [])
    frame = pd.DataFrame({'v': vc.index.to_numpy(), 'n': vc.to_numpy()})
    if top_values:
        frame = frame.sort_values(['n', 'v'], ascending=[False, True], kind='mergesort').head(top_values)
        return (len(vc), list(zip(frame['v'].tolist(), frame['n'].astype('int64').tolist())))
    return (len(vc), [])


def _distinct_values(s, kind):
    v = s.dropna()
    if kind == 'num' and pd.api.types.is_float_dtype(s.dtype):
        v = v + 0.0  # -0.0 and 0.0 are one value
    elif kind == 'date':
        v = v.map_partitions(_date_ns_series, meta=(s.name, 'int64'))
    elif kind == 'text':
        v = v.map_partitions(_texts, meta=(s.name, object))
    else:
        v = v.astype(str)
    return v


def _date_ns_series(s):
    return pd.Series(_date_ns(s), name=s.name)


def _date_text(ns, tz):
    t = pd.Timestamp(int(ns) // 1000000 * 1000000)
    if not tz:
        return t.strftime('%Y-%m-%d %H:%M:%S')
    t = t.tz_localize('UTC').tz_convert(tz)
    text = t.strftime('%Y-%m-%dT%H:%M:%S')
    off = t.utcoffset()
    if not off:
        return text + 'Z'
    minutes = int(off.total_seconds() // 60)
    sign = '+' if minutes >= 0 else '-'
    minutes = abs(minutes)
    return text + '%s%02d:%02d' % (sign, minutes // 60, minutes % 60)


def _profile(session, ddf, top_values):
    """The profile's figures of the whole frame, as the core engine's profile gives them."""
    from functools import partial
    meta = ddf._meta
    names = list(meta.columns)
    kinds = [(c, _profile_kind(meta[c].dtype)) for c in names]
    numeric = [c for c, k in kinds if k == 'num']
    parts = ddf.map_partitions(_each_of, partial(_profile_part, kinds=kinds, numeric=numeric),
                               meta=(None, object)).compute().tolist()
    rows = sum(p['rows'] for p in parts)
    cols = []
    for i, (c, kind) in enumerate(kinds):
        each = [p['cols'][i] for p in parts]
        missing = sum(e['missing'] for e in each)
        col = {'name': str(c), 'dtype': _core_dtype_name(meta[c].dtype), 'count': rows - missing, 'missing': missing,
               'distinct': 0, 'figures': {}, 'hist': [], 'edges': [], 'top': [],
               'numeric': kind == 'num', 'text': kind == 'text', 'datetime': kind == 'date', 'kind': kind}
        if kind in ('num', 'bool'):
            n = sum(e['n'] for e in each)
            lows = [e['min'] for e in each if e['min'] is not None]
            highs = [e['max'] for e in each if e['max'] is not None]
            col.update(n=n, sum=sum(e['sum'] for e in each), zeros=sum(e['zeros'] for e in each),
                       min=min(lows) if lows else None, max=max(highs) if highs else None)
        elif kind == 'date':
            lows = [e['min'] for e in each if e['min'] is not None]
            highs = [e['max'] for e in each if e['max'] is not None]
            tz = str(getattr(meta[c].dtype, 'tz', '') or '')
            if lows:
                col['figures'] = {'min': _date_text(min(lows), tz), 'max': _date_text(max(highs), tz)}
        elif kind == 'text' and col['count'] > 0:
            col['figures'] = {'min_length': min(e['min_len'] for e in each if e['min_len'] is not None),
                              'max_length': max(e['max_len'] for e in each if e['max_len'] is not None),
                              'mean_length': sum(e['total_len'] for e in each) / col['count']}
        cols.append(col)

    # Spread and histograms, from the means and ranges just found.
    ranges = []
    for col in cols:
        if col['kind'] != 'num' or not col['n']:
            continue
        lo, hi = col['min'], col['max']
        bins = 10 if np.isfinite(lo) and np.isfinite(hi) else 0
        if bins and lo == hi:
            lo, hi = lo - 0.5, hi + 0.5
        col['lo'], col['hi'], col['bins'] = lo, hi, bins
        ranges.append((col['name'], col['sum'] / col['n'], lo, hi, bins))
    for col in cols:
        if col['kind'] == 'bool' and col['n']:
            ranges.append((col['name'], col['sum'] / col['n'], 0.0, 1.0, 0))
    spread = ddf.map_partitions(_each_of, partial(_spread_part, numeric_ranges=ranges),
                                meta=(None, object)).compute().tolist() if ranges else []
    by_name = {r[0]: i for i, r in enumerate(ranges)}

    # Distinct values (and the most frequent texts), counted on the cluster in hashed parts.
    split = max(1, ddf.npartitions)
    counted = []
    for col, (c, kind) in zip(cols, kinds):
        vc = _distinct_values(ddf[c], kind).value_counts(split_out=split)
        each = partial(_distinct_part, top_values=top_values if kind == 'text' else 0)
        counted.append(vc.map_partitions(_each_of, each, meta=(None, object)))
    counted = [x.tolist() for x in dask.compute(*counted)] if counted else []

    for i, col in enumerate(cols):
        col['distinct'] = int(sum(d for d, _ in counted[i]))
        if col['kind'] == 'text':
            top = [t for _, tops in counted[i] for t in tops]
            top.sort(key=lambda t: (-t[1], t[0].encode('utf-8')))
            col['top'] = [(str(v), int(k)) for v, k in top[:top_values]]
        if col['kind'] not in ('num', 'bool'):
            continue
        n = col['n']
        figures = dict.fromkeys(['min', 'max', 'mean', 'std', '25%', '50%', '75%'])
        if n:
            ss, hist = 0.0, None
            if col['name'] in by_name:
                j = by_name[col['name']]
                ss = sum(s[j][0] for s in spread)
                if ranges[j][4]:
                    hist = np.sum([s[j][1] for s in spread], axis=0).tolist()
            mean = col['sum'] / n
            figures.update({'min': col['min'], 'max': col['max'], 'mean': mean,
                            'std': float(np.sqrt(ss / (n - 1))) if n > 1 else None})
            wanted = []
            for q in (0.25, 0.5, 0.75):
                pos = q * (n - 1)
                lo = int(np.floor(pos))
                wanted += [lo, min(n - 1, lo + 1)]
            found = session._order_stats(ddf, col['name'], n, col['min'], col['max'], wanted)
            for q, key in ((0.25, '25%'), (0.5, '50%'), (0.75, '75%')):
                pos = q * (n - 1)
                lo = int(np.floor(pos))
                frac = pos - np.floor(pos)
                a, b = found[lo], found[min(n - 1, lo + 1)]
                figures[key] = a if frac == 0 else a + (b - a) * frac
            if col['kind'] == 'bool':
                ones = n - col['zeros']
                col['hist'], col['edges'] = [float(n - ones), float(ones)], [0.0, 0.5, 1.0]
            elif hist is not None:
                lo, hi, bins = col['lo'], col['hi'], col['bins']
                col['hist'] = [float(h) for h in hist]
                col['edges'] = [lo + (hi - lo) * k / bins for k in range(bins + 1)]
        figures = {k: (None if v is None or not np.isfinite(v) else float(v)) for k, v in figures.items()}
        figures['zeros'] = int(col['zeros'])
        col['figures'] = figures

    missing_cells = sum(c['missing'] for c in cols)
    tells_apart = any(c['missing'] == 0 and c['distinct'] == rows for c in cols)
    duplicates = 0
    if rows > 1 and cols and not tells_apart:
        distinct_rows = ddf.drop_duplicates(split_out=split).map_partitions(len).compute().sum()
        duplicates = int(rows - distinct_rows)

    k = len(numeric)
    corr = [[float('nan')] * k for _ in range(k)]
    p = 0
    for a in range(k):
        for b in range(a, k):
            acc = (0, 0.0, 0.0, 0.0, 0.0, 0.0)
            for part in parts:
                acc = _merge_comoments(acc, part['pairs'][p])
            n, _, _, cxx, cyy, cxy = acc
            r = cxy / np.sqrt(cxx * cyy) if n > 1 and cxx > 0 and cyy > 0 else float('nan')
            if not np.isnan(r):
                r = min(1.0, max(-1.0, r))
            corr[a][b] = corr[b][a] = float(r)
            p += 1
    for c in cols:
        for key in ('kind', 'n', 'sum', 'zeros', 'min', 'max', 'lo', 'hi', 'bins'):
            c.pop(key, None)
    return {'rows': rows, 'columns': len(names), 'missing_cells': missing_cells, 'duplicate_rows': duplicates,
            'memory_bytes': sum(p['bytes'] for p in parts), 'column_figures': cols,
            'numeric_columns': [str(c) for c in numeric], 'correlations': corr}


# --- the session of one worksheet

_CLOSE_LOGGERS = ('distributed.worker', 'distributed.nanny', 'distributed.core', 'distributed.comm',
                  'distributed.batched')

# What a process says while a planned close takes its scheduler away: a lost connection, a
# heartbeat or a report that could not reach it. Any other word, an error above all, is kept.
_CLOSE_MESSAGES = ('Failed to communicate with scheduler during heartbeat',
                   'Connection to scheduler broken',
                   'Lost connection to scheduler',
                   'Stream is closed')


class _CloseFilter(logging.Filter):
    def filter(self, record):
        exc = record.exc_info[1] if record.exc_info else None
        if exc is not None:
            names = {t.__name__ for t in type(exc).__mro__}
            if names & {'CommClosedError', 'StreamClosedError', 'CancelledError'}:
                return False
        try:
            text = record.getMessage()
        except Exception:
            return True
        return not any(m in text for m in _CLOSE_MESSAGES)


def _quiet_for_close(dask_worker=None):
    # The close retires each process while its heartbeat may be on its way to the scheduler;
    # that heartbeat then fails with a logged traceback that reports nothing wrong.
    if dask_worker is not None:
        beat = dask_worker.periodic_callbacks.get('heartbeat')
        if beat is not None:
            beat.stop()
    # On the loggers for their own records, on the handlers for their children's.
    targets = [logging.getLogger(name) for name in _CLOSE_LOGGERS]
    for name in ('distributed', ''):
        targets.extend(logging.getLogger(name).handlers)
    for t in targets:
        if not any(isinstance(f, _CloseFilter) for f in t.filters):
            t.addFilter(_CloseFilter())


def _quieten_for_close(client):
    """Before a local cluster is closed on purpose: its processes stop their heartbeats and
    log only what is critical while they go. A cluster that does not answer is closed as it is."""
    try:
        if client.status == 'running':
            client.run(_quiet_for_close, on_error='ignore')
    except Exception:
        pass

# What a local cluster takes of the user's processes and threads (RLIMIT_NPROC counts both):
# the scheduler's and the nannies' threads in this process and the resource tracker, then for
# each worker process its own threads and the two its nanny runs here (measured: 4 to 5 and 2),
# with room for those its work starts.
_CLUSTER_TASKS = 8
_TASKS_PER_PROCESS = 8

# A cluster whose processes stop coming for this long does not start: a process that cannot
# start its threads is restarted by its nanny without end.
_START_STALL_SECS = 60


def _process_room():
    """(limit, in use) of this user's processes and threads, or None where no limit binds."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    uid = os.getuid()
    if soft == resource.RLIM_INFINITY or uid == 0:
        return None
    used = 0
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        owner = None
        try:
            with open('/proc/%s/status' % name) as f:
                for line in f:
                    if line.startswith('Uid:'):
                        owner = int(line.split()[1])
                    elif line.startswith('Threads:'):
                        if owner == uid:
                            used += int(line.split()[1])
                        break
        except (OSError, ValueError):
            continue  # a process that ended while counted
    return int(soft), used


def _cluster_refusal(processes):
    """Why a local cluster of this many processes cannot start here, or ''."""
    room = _process_room()
    if room is None:
        return ''
    limit, used = room
    need = _CLUSTER_TASKS + _TASKS_PER_PROCESS * processes
    if used + need <= limit:
        return ''
    return ("The Cloud Worker's local Dask cluster cannot start: its %d processes need about %d processes "
            "and threads, and this user's process limit of %d leaves room for %d (%d in use). Lower the "
            "worker's --dask-processes or raise the limit."
            % (processes, need, limit, max(0, limit - used), used))


def _held_of(keys, client, dask_scheduler=None):
    """On the scheduler, about a client that went: (whether it is still known, how many of keys
    it holds in memory that no other client wants, the keys it holds in memory, their bytes)."""
    unwanted = 0
    for k in keys:
        ts = dask_scheduler.tasks.get(k)
        if ts is not None and ts.state == 'memory' and not any(cs.client_key != client for cs in ts.who_wants):
            unwanted += 1
    held = [ts for ts in dask_scheduler.tasks.values() if ts.state == 'memory']
    return (client in dask_scheduler.clients, unwanted, len(held),
            int(sum(ts.nbytes for ts in held if ts.nbytes and ts.nbytes > 0)))


class _NoHttp:
    """A process of the worker's cluster that opens no HTTP server. Dask's scheduler and
    workers each serve pages (the dashboard's, /info with the worker's identity, counts and
    logs, /metrics) to whoever connects, with no credential; nothing of this application
    shows them, so none listens. The cluster's own connections keep their TLS."""

    def start_http_server(self, routes, dashboard_address, default_port=0, ssl_options=None):
        from distributed.http.routing import RoutingApplication
        self.http_application = RoutingApplication([])


class _QuietScheduler(_NoHttp, Scheduler):
    pass


# Module level, so that the nanny's process finds it by name.
class _QuietWorker(_NoHttp, Worker):
    pass


class _QuietNanny(_NoHttp, Nanny):
    def __init__(self, *args, **kwargs):
        kwargs.setdefault('worker_class', _QuietWorker)
        super().__init__(*args, **kwargs)


class _QuietCluster(LocalCluster):
    """A LocalCluster whose scheduler and workers open no HTTP server."""

    async def _start(self):
        if self.scheduler_spec is not None and self.scheduler_spec.get('cls') is Scheduler:
            self.scheduler_spec = dict(self.scheduler_spec, cls=_QuietScheduler)
        await super()._start()


class _LocalCluster:
    """The worker's one local cluster, sized to the machine: started by the first load that
    needs it and kept for the worker's life, it serves every worksheet on the Dask engine,
    each through a client of its own. (A cluster per worksheet started its processes with each
    load: nine worksheets held 136 processes, and a load waited for their start.)"""

    def __init__(self):
        self.cluster = None
        self.client = None    # the worker's own, for what concerns the whole cluster
        self.security = None
        self.generation = 0   # one more with each start: data made on an earlier one are gone

    def running(self):
        return (self.cluster is not None and self.cluster.status.name == 'running'
                and self.client is not None and self.client.status == 'running')

    def alive(self):
        if not self.running():
            return False
        try:
            self.client.run_on_scheduler(lambda: 1)
            return True
        except Exception:
            return False

    def start(self, session):
        """Running once this returns, started with session's settings where it was not."""
        if self.running():
            return
        self.close(planned=False)
        before = set(multiprocessing.active_children())
        try:
            self._start(session)
        except (ClusterLost, Stopped):
            # A cluster that did not start (or whose load was cancelled as it started) has
            # nothing to keep: its processes go first (left behind, they would hold the user's
            # limit), then the rest, with a bound.
            for child in set(multiprocessing.active_children()) - before:
                child.kill()
            self.close(planned=False, bounded=True)
            for child in set(multiprocessing.active_children()) - before:
                child.kill()
            raise
        except Exception:
            self.close(planned=False)
            raise
        self.generation += 1

    def _start(self, session):
        multiprocessing.set_executable(session.python)
        processes = session.processes
        limit = session.memory_limit
        if limit == 'auto':
            # The machine's memory shared among the cluster's processes (Dask's own "auto"
            # gives each process its share of the cores, too little for a few processes:
            # checked, a 2-process cluster on 15 cores got 1.7 GB each and lost processes).
            from distributed import system
            limit = int(system.MEMORY_LIMIT * 0.8 / processes)
        # Every connection of the cluster is TLS with a certificate made for this cluster alone
        # (kept in memory, handed to its processes as they start): a process of this machine
        # without it cannot reach the scheduler and run code as this user. No process of it
        # serves HTTP (_NoHttp).
        self.security = Security.temporary()
        refusal = _cluster_refusal(processes)
        if refusal:
            raise ClusterLost(refusal)
        with dask.config.set({'distributed.worker.daemon': False}):
            # No processes at first: they are asked for below, and waited for with a bound.
            self.cluster = _QuietCluster(n_workers=0, threads_per_worker=1, processes=True,
                                         memory_limit=limit, protocol='tls', security=self.security,
                                         host='127.0.0.1', dashboard_address=None, scheduler_port=0,
                                         silence_logs=logging.ERROR, worker_class=_QuietNanny)
            self.client = Client(self.cluster, set_as_default=False, security=self.security)
            self.cluster.scale(processes)
            self._wait_for_processes(processes, session)

    def _wait_for_processes(self, processes, session):
        # As long as processes keep coming, however slowly a busy machine starts them. The
        # cluster's own list of its processes is read here, never the scheduler asked: under a
        # process limit the cluster's loop may never answer.
        seen, since = 0, time.monotonic()
        while True:
            up = len(self.cluster.scheduler_info.get('workers', {}))
            if up >= processes:
                return
            if session._stopped is not None and session._stopped():
                raise Stopped(session._stop_says())
            if up > seen:
                seen, since = up, time.monotonic()
            elif time.monotonic() - since > _START_STALL_SECS:
                room = _process_room()
                why = ''
                if room is not None:
                    why = ' (this user\'s process limit of %d has %d in use)' % room
                raise ClusterLost("The Cloud Worker's local Dask cluster did not start: %d of its %d processes "
                                  "started in %d seconds%s." % (seen, processes, _START_STALL_SECS, why))
            time.sleep(0.2)

    def left_of(self, keys, client, bound=10.0):
        """Once a worksheet's client (its id) went: (how many of its keys the cluster still holds
        for no one, the keys it holds, their bytes), asked until the scheduler let the client go
        and none of them is left, or bound seconds passed; None without a cluster to ask."""
        if not self.running():
            return None
        keys = list(keys)
        end = time.monotonic() + bound
        while True:
            try:
                known, *got = self.client.run_on_scheduler(_held_of, keys, client)
            except Exception:
                return None
            if (not known and got[0] == 0) or time.monotonic() > end:
                return tuple(int(v) for v in got)
            time.sleep(0.02)

    def close(self, planned=True, bounded=False):
        client, cluster = self.client, self.cluster
        self.client = self.cluster = None
        if planned and client is not None and cluster is not None:
            _quieten_for_close(client)
        for c in (client, cluster):
            if c is not None:
                try:
                    # A cluster that did not start may not answer its close either.
                    c.close(timeout=10) if bounded else c.close()
                except Exception:
                    pass
        if bounded:
            # Its loop, left running, would go on restarting the processes that failed.
            for c in (client, cluster):
                runner = getattr(c, '_loop_runner', None)
                if runner is not None:
                    try:
                        runner.stop(timeout=5)
                    except Exception:
                        pass


_local = _LocalCluster()


# Steps run as the core engine's step on each partition (the partition's rows in, its rows out).
_ROW_WISE = ('RUN_FILTER', 'RUN_FORMULA', 'CHANGE_COLUMN_TYPE', 'UPDATE_VALUES', 'RENAME_COLUMN',
             'RENAME_COLUMNS', 'DELETE_COLUMNS')


class Session:
    def __init__(self, address, processes, python, module_dir, blocksize, tls_files=('', '', ''), budget=0):
        self.address = address or None
        # Bytes of the frame's rows this process takes whole (a model's rows, a whole sample).
        self.budget = int(budget or 0)
        # A cluster at an address: the CA, certificate and key files it is reached with.
        self.tls_files = tuple(tls_files) if tls_files and all(tls_files) else None
        self.security = None
        self.processes = max(1, int(processes))
        self.python = python
        self.module_dir = module_dir
        self.blocksize = int(blocksize)
        self.cluster = None
        self.client = None
        self._generation = 0  # of the local cluster this session's client is on
        self.ddf = None
        self.good = None      # the frame after the last step that succeeded
        self.original_rows = 0
        self.source = None    # (kind, path) of the loaded file
        self.csv_choices = {}  # how the core engine's reader reads it (a CSV file's separator, encoding)
        self.loaded_types = []  # its columns as loaded: (name, type as the core engine names it)
        self.history = []     # the steps that succeeded since, as JSON
        self.rows = None      # cached row count of ddf
        self.read_changes = []  # the last load's: [(column, missing date-times, rounded decimals)]
        self.memory_limit = 'auto'  # per process of a local cluster (benchmarks set a budget)
        self._sizes_of = None  # the state whose partitions' (rows, bytes) _sizes holds
        self._sizes = {}
        self._rebuilding = False
        self.cols = 0
        # While a load runs: its stop (a function), which its waits on the cluster look at, and
        # its file.
        self._stopped = None
        self._loading = ''

    # The cluster

    def _start(self):
        # Processes the cluster starts run Debian's python3 with our modules on their path,
        # never the embedded interpreter's idea of sys.executable.
        path = os.environ.get('PYTHONPATH', '')
        if self.module_dir not in path.split(os.pathsep):
            os.environ['PYTHONPATH'] = self.module_dir + (os.pathsep + path if path else '')
        if self.address:
            if self.tls_files:
                ca, cert, key = self.tls_files
                self.security = Security(tls_ca_file=ca, tls_client_cert=cert, tls_client_key=key,
                                         require_encryption=True)
                address = self.address
                if address.startswith('tcp://') or '://' not in address:
                    address = 'tls://' + address.split('://', 1)[-1]
                self.client = Client(address, timeout='20s', set_as_default=False, security=self.security)
            else:
                self.client = Client(self.address, timeout='20s', set_as_default=False)
            return
        _local.start(self)
        # A client of its own on the worker's one cluster: the scheduler keeps what each
        # worksheet holds apart (a file two worksheets load is held once, for both), and
        # frees a worksheet's data the moment its client goes.
        self.cluster, self.security = _local.cluster, _local.security
        self.client = Client(self.cluster, set_as_default=False, security=self.security)
        self._generation = _local.generation

    def authenticated(self):
        return not self.address or self.tls_files is not None

    def connection_note(self):
        if self.authenticated():
            return ''
        return ('The worker settings name no TLS files for %s: the connection is not authenticated.'
                % self.cluster_name())

    def cluster_name(self):
        if self.address:
            return 'the Dask cluster at ' + self.address
        return "the Cloud Worker's local Dask cluster"

    def _connected(self):
        if self.client is None or self.client.status != 'running':
            return False
        if self.address:
            return True
        # The local cluster this session's data were made on, still running.
        return (self.cluster is _local.cluster and self._generation == _local.generation
                and self.cluster.status.name == 'running')

    def ensure(self):
        if self._connected():
            if self.ddf is None and self.source is not None:
                self._rebuild()  # a failed step's rebuild did not finish
            return
        self._drop()
        try:
            self._start()
        except (ClusterLost, Stopped):
            self._drop()
            raise
        except Exception as e:
            self._drop()
            raise ClusterLost('Could not reach %s: %s' % (self.cluster_name(), e))
        if self.source is not None:
            # A fresh cluster: the data held on the lost one comes back from the file and the
            # steps that had succeeded on it.
            self._rebuild()

    def _rebuild(self):
        """The last good state again, from the file and the steps that succeeded on it. Stopped,
        it is left to be built again at the next use, its steps and shape kept."""
        done, shape = list(self.history), (self.rows, self.cols)
        self._rebuilding = True
        try:
            with self._config():
                self._load_source()
                for step_json in done:
                    self._apply_step(step_json)
        except Stopped:
            self.ddf = self.good = None
            self.history = done
            self.rows, self.cols = shape
            raise
        finally:
            self._rebuilding = False

    def _drop(self, lost=False):
        """Lets go of this session's client. With a cluster at an address, the connection is all
        there is; the local cluster stays for the other worksheets unless lost: it then
        goes, and the next use starts it again."""
        client, cluster = self.client, self.cluster
        self.client = self.cluster = None
        if client is not None:
            try:
                # Its data on the cluster go with it.
                client.close(timeout=10)
            except Exception:
                pass
        if lost and not self.address and cluster is not None and cluster is _local.cluster and not _local.alive():
            _local.close(planned=False)

    def close(self, told=True):
        """The worksheet's end: its data are freed on the cluster now (the scheduler forgets what
        no other worksheet holds). told: returns what the local cluster holds once its client
        went, as _LocalCluster.left_of gives it (None where there is nothing to tell: a cluster
        at an address, or no client on the local one)."""
        keys, client = set(), self.client
        if client is not None and not self.address:
            for held in (self.ddf, self.good):
                if held is not None:
                    keys.update(f.key for f in futures_of(held))
        self.ddf = self.good = None
        self.__dict__.pop('_text_copy', None)
        self.source = None
        self._drop()
        if client is None or self.address or not told:
            return None
        return _local.left_of(keys, client.id)

    def worker_pids(self):
        with _lock:
            self.ensure()
            info = self.client.run(os.getpid)
        return [int(v) for v in info.values()]

    def _config(self):
        # The client by name, never the client object: the nanny hands the configuration to
        # the processes it starts (a replaced one included), and a client does not pickle.
        stack = contextlib.ExitStack()
        stack.enter_context(self.client.as_current())
        stack.enter_context(dask.config.set(scheduler='dask.distributed', shuffle='tasks'))
        return stack

    def _run(self, fn):
        """fn() under the cluster; the cluster's loss becomes ClusterLost."""
        with _lock:
            self.ensure()
            try:
                with self._config():
                    return fn()
            except (Refused, ClusterLost, TooLarge, Stopped):
                raise
            except Exception as e:
                if not self._alive():
                    self._drop(lost=True)
                    raise ClusterLost('The step stopped: %s was lost (%s). The worksheet keeps its last good state.'
                                      % (self.cluster_name(), type(e).__name__))
                raise

    def _alive(self):
        try:
            if self.client is None or self.client.status != 'running':
                return False
            if self.cluster is not None and self.cluster.status.name != 'running':
                return False
            self.client.scheduler_info()
            self.client.run_on_scheduler(lambda: 1)
            return True
        except Exception:
            return False

    # Loading

    def _hold(self, ddf):
        # Each state is computed once and kept on the cluster (spilled to its disk past the
        # processes' memory budget), so a step computes only its own work.
        held = self.client.persist(ddf)
        self._wait(held)
        return held

    def _hold_with(self, ddf, each):
        """ddf held, and each(partition) of every partition (a small value), computed as the
        partition is made: read afterwards, a partition spilled to disk would be read back."""
        found = ddf.map_partitions(_each_of, each, meta=(None, object))
        held, found = self.client.persist([ddf, found])
        self._wait([held, found])
        return held, self._compute(found)[0].tolist()

    def _stop_says(self):
        return _stop_text(self._loading) if self._loading else _STEP_STOPPED

    def _wait(self, held):
        """Waits for what held computes on the cluster. During a load or a step it looks at its
        stop every _STOP_LOOK_SECS: once stopped, the cluster's work for it is cancelled (the
        partitions under way end, none after them starts) and Stopped raised."""
        if self._stopped is None:
            wait(held)
            return
        futures = futures_of(held)
        # distributed's own wait, on a thread of its own, ends as the work does. Its wait with a
        # time-out, asked again and again, left the cluster's processes holding more (their peak
        # 1.2 GB against 1.5 GB in the bench's load of 10M rows on 2 processes).
        ended, failed, client = threading.Event(), [], self.client

        def waiting():
            try:
                with client.as_current():  # the current client is this thread's own
                    wait(futures)
            except BaseException as e:
                failed.append(e)
            ended.set()
        threading.Thread(target=waiting, name='velmora-dask-wait', daemon=True).start()
        while not ended.wait(_STOP_LOOK_SECS):
            if self._stopped():
                # Released, its tasks not begun never start and those under way are dropped as
                # they end. Client.cancel does the same after a wait of up to a second for each
                # key whose dependents it has released first (a second late, measured).
                for f in futures:
                    f.release()
                raise Stopped(self._stop_says())
        if failed:
            raise failed[0]

    def _get(self, dsk, keys, **kwargs):
        # dask's scheduler function on this cluster, as the client's own, with the waits of _wait.
        packed = self.client.get(dsk, keys, sync=False, **kwargs)
        self._wait(packed)
        return self.client.gather(packed)

    def _compute(self, *values):
        """dask.compute(*values) on the cluster, with the waits of _wait: every compute of a load
        or a step goes through it."""
        return dask.compute(*values, scheduler=self._get)

    def _source_frame(self, hold, hold_with, told=True):
        """(frame, rows, None or what the read changed: [(column, missing date-times, rounded
        decimals)], looked at only when told)."""
        kind, path = self.source
        rows = changes = None
        if kind == 'csv':
            choices = self.csv_choices
            if choices.get('encoding') in ('utf-16', 'utf-16-le', 'utf-16-be', 'utf-32'):
                # Read from its UTF-8 copy, kept while this source is the session's.
                import tempfile
                if getattr(self, '_text_copy', (None,))[0] != path:
                    folder = tempfile.TemporaryDirectory(prefix='vm-utf8-')
                    self._text_copy = (path, folder, _utf8_copy(path, choices['encoding'], folder.name, self._stopped))
                path, choices = self._text_copy[2], dict(choices, encoding='utf-8')
            ddf, rows = _read_csv(path, self.blocksize, hold, hold_with, choices, self._compute)
        elif kind == 'parquet':
            total, groups, meta = _partition_module().parquet_info(path)
            if groups == 0:
                ddf = dd.from_pandas(meta, npartitions=1)
            else:
                ddf = dd.from_map(_read_groups, [(path, g, 1) for g in range(groups)], meta=meta,
                                  enforce_metadata=False)
                if told:
                    # What each partition's read changed, taken as it is held.
                    ddf, found = hold_with(ddf, _read_changes)
                    changes = _added_changes(found, list(ddf.columns))
            rows = int(total)
        else:
            raise Refused('The Dask engine reads CSV and Parquet files only')
        return ddf, rows, changes

    def _load_source(self):
        ddf, rows, changes = self._source_frame(self._hold, self._hold_with)
        # Only the current state is held: a replay loads the file again, so the loaded data
        # does not take the cluster's memory twice.
        self.ddf = self.good = self._hold(ddf)
        self.read_changes = changes or []
        self._sizes_of = None  # the file may have changed since it was measured
        self.rows = self.original_rows = rows
        self.cols = len(self.ddf.columns)
        self.loaded_types = [(str(c), _core_dtype_name(t)) for c, t in self.ddf.dtypes.items()]
        self.history = []

    def load(self, kind, path, choices=None, stopped=None):
        """stopped(): whether the load was cancelled, looked at as it waits on the cluster
        (its start included) and between the pieces it reads here; then Stopped."""
        def body():
            self.source = (kind, path)
            self.csv_choices = dict(choices or {})
            self._load_source()
            return self.rows, len(self.ddf.columns)
        self.source = None
        self._stopped, self._loading = stopped, path
        try:
            return self._run(body)
        except Exception:
            self.source = None
            raise
        finally:
            self._stopped, self._loading = None, ''

    def reset(self):
        if not self.history:
            return
        if self.ddf is None:
            # Let go by a stopped step: built from the file alone, as ensure() builds it, never
            # its steps first.
            self.history = []
            self._run(lambda: None)
            return
        def body():
            self.ddf = self.good = None
            self._load_source()
        self._run(body)

    def num_rows_locked(self):
        if self.rows is None:
            self.rows = int(self.ddf.map_partitions(len).compute().sum())
        return self.rows

    def shape(self):
        if self.ddf is None:
            # Let go during a step that failed and not built again yet: the last good shape.
            return (self.rows or 0, self.cols) if self.source is not None else (0, 0)
        if self.rows is not None:
            return self.rows, len(self.ddf.columns)
        return self._run(lambda: (self.num_rows_locked(), len(self.ddf.columns)))

    def npartitions(self):
        return self.ddf.npartitions

    # Steps

    def run_step(self, step_json, stopped=None):
        """Runs one step (its dictionary form, a JSON list of one); gives a note for the
        step's result or '', and whether it is a warning (the result differs from the core
        engine's). On failure the frame stays as it was. stopped(): whether the step was
        cancelled, looked at as it waits on the cluster; then Stopped, the worksheet as it was
        before the step."""
        self._stopped = stopped
        try:
            return self._run(lambda: self._apply_step(step_json))
        finally:
            self._stopped = None

    def _apply_step(self, step_json):
        step = json.loads(step_json)[0]
        ddf, note = self._step(self.ddf, step.get('step_type'), step.get('step_params') or {}, step_json)
        found = ddf.map_partitions(_each_of, _rows_and_types, meta=(None, object))
        pending = self.client.persist([ddf, found])
        # The state before the step is let go: each of its partitions is freed once the step
        # has read it, so a step takes the cluster's memory for about one state, not two. A
        # step that fails on the data builds the last good state again from the file and the
        # steps before it.
        del ddf, found
        self.ddf = self.good = None
        try:
            self._wait(pending)
            held, found = pending[0], self._compute(pending[1])[0].tolist()
        except Stopped:
            # Its work on the cluster is cancelled. The state before it is built again at the
            # next use (ensure()), from the file and the steps that ran, so the stop is answered
            # at once; its shape and steps stay the last good ones meanwhile.
            del pending
            raise
        except Exception:
            # Which partition's error arrives first is a race: the refusal is the lowest failing
            # partition's, as the core engine meets the frame's rows in order.
            failed = _first_failed_part(pending[0])
            del pending
            if not self._rebuilding and self._alive():
                self._rebuild()
                if failed is not None:
                    raise self._refusal_in_frame_rows(step, step_json, *failed) from None
            raise
        self.ddf = self.good = _typed_by_values(held, found)
        self.rows = int(sum(n for n, *_ in found))
        self.cols = len(held.columns)
        self.history.append(step_json)
        # What the core engine told of the partitions' rows (a value past its type), once each.
        told = []
        for _, _, said in found:
            told += [w for w in said if w not in told]
        if told:
            note = Differs('\n'.join(([str(note)] if note else []) + told))
        return str(note), isinstance(note, Differs)

    def _refusal_in_frame_rows(self, step, step_json, number, error):
        """The error of partition number, its rows counted as the whole frame's: the step run
        again on that partition of the rebuilt state, after the rows before it."""
        if step.get('step_type') not in _ROW_WISE or number >= self.ddf.npartitions:
            return error
        try:
            before = int(self._compute(self.ddf.partitions[:number].map_partitions(len))[0].sum()) if number else 0
        except Exception:
            return error
        try:
            self._compute(self.ddf.partitions[number].map_partitions(_apply, step_json, before, meta=self.ddf._meta,
                                                                     enforce_metadata=False))
        except Exception as e:
            return e
        return error

    def _meta_of(self, ddf, step_json):
        return _apply(ddf._meta, step_json)

    def _map(self, ddf, step_json):
        return ddf.map_partitions(_apply, step_json, meta=self._meta_of(ddf, step_json), enforce_metadata=False)

    def _step(self, ddf, kind, p, step_json):
        if kind in ('LOAD', 'SAVE'):
            return ddf, ''
        if kind in _ROW_WISE:
            return self._map(ddf, step_json), ''
        if kind == 'HANDLE_MISSING':
            return self._missing(ddf, p, step_json), ''
        if kind == 'CATEGORICAL_MAP':
            return self._categorical_map(ddf, p, step_json), ''
        if kind == 'ONE_HOT':
            return self._one_hot(ddf, p, step_json), ''
        if kind == 'SPLIT_COLUMN':
            return self._split(ddf, p, step_json), ''
        if kind == 'SORT':
            return self._sort(ddf, p, step_json)
        if kind == 'GROUP_BY':
            return self._group_by(ddf, p, step_json), ''
        if kind == 'TIME_SAMPLE':
            return self._gathered(ddf, [p.get('TIME_SAMPLE_DATE_COL'), p.get('TIME_SAMPLE_SUMMARY_COL')], step_json), \
                'The time sample was computed from its two columns gathered on the Cloud Worker.'
        if kind == 'JOIN':
            return self._join(ddf, p, step_json)
        raise Refused('%s steps are not run by the Dask engine' % kind)

    def _need(self, ddf, column):
        if column not in ddf.columns:
            # The core engine's own message for a missing column.
            self._meta_of(ddf, json.dumps([{'step_type': 'DELETE_COLUMNS',
                                            'step_params': {'COLUMN_LIST': [column]}}]))

    def _missing(self, ddf, p, step_json):
        tech = str(p.get('HANDLE_MISSING_TECHNIQUE', '')).strip().lower()
        if tech not in ('average', 'minimum', 'maximum'):
            return self._map(ddf, step_json)
        # Errors (unknown columns, text averaged) as the core engine gives them.
        self._meta_of(ddf, step_json)
        chosen = list(p.get('COLUMN_LIST') or [])
        meta = ddf._meta
        if chosen:
            columns = chosen
        elif tech == 'average':
            columns = [c for c in meta.columns
                       if pd.api.types.is_numeric_dtype(meta[c]) and not pd.api.types.is_bool_dtype(meta[c])]
        else:
            columns = [c for c in meta.columns if not pd.api.types.is_bool_dtype(meta[c])]
        if not columns:
            return ddf
        if tech == 'average':
            # Numbers only: the null counts and the averages of pandas' mean, as the core engine
            # takes them.
            nulls, found = self._numpy_means(ddf, columns)
        else:
            # The smallest or largest value only of the columns with gaps (of any type; one
            # without gaps may hold values that do not compare).
            nulls = self._compute(ddf[columns].isna().sum())[0]
            columns = [c for c in columns if nulls[c] > 0]
            if not columns:
                return ddf
            if tech == 'minimum':
                found = self._compute(*[ddf[c].dropna().min() for c in columns])
            else:
                found = self._compute(*[ddf[c].dropna().max() for c in columns])
        fills = {c: v for c, v in zip(columns, found) if nulls[c] > 0 and not pd.isna(v)}
        if not fills:
            return ddf
        meta_out = _fill_values(meta, fills, tech == 'average')
        return ddf.map_partitions(_fill_values, fills, tech == 'average', meta=meta_out, enforce_metadata=False)

    def _numpy_sums(self, ddf, columns, f64=False, centres=None):
        """(rows, {column: missing}, {column: sum}) as numpy sums each column (see _run_sums):
        pairwise within each run of 8192 of the frame's rows, the runs added in order. Each
        partition sums the runs it holds whole and sends the pieces of the runs at its edges."""
        parts = ddf[columns].to_delayed()
        lengths = self._compute(*[dask.delayed(len)(p) for p in parts])
        first, calls = 0, []
        for p, n in zip(parts, lengths):
            calls.append(dask.delayed(_run_sums)(p, columns, first, f64, centres))
            first += int(n)
        found = self._compute(*calls)
        nulls, sums = {}, {}
        for c in columns:
            kind = np.float32 if ddf._meta[c].dtype == np.float32 and not f64 else np.float64
            runs, pieces, missing = {}, {}, 0
            for part in found:
                part_missing, part_runs = part[c]
                missing += part_missing
                for k, whole, value in part_runs:
                    if whole:
                        runs[k] = value
                    else:
                        pieces.setdefault(k, []).append(value)
            for k, held in pieces.items():
                runs[k] = np.concatenate(held).sum(dtype=kind)
            total = kind(0)
            for k in sorted(runs):
                total = kind(total + runs[k])
            nulls[c], sums[c] = missing, total
        return first, nulls, sums

    def _numpy_means(self, ddf, columns):
        """(missing counts, means) of the columns as pandas' mean gives them (a float32 column's
        in float32)."""
        rows, nulls, sums = self._numpy_sums(ddf, columns)
        means = []
        for c in columns:
            present = rows - nulls[c]
            if present == 0:
                means.append(float('nan'))
                continue
            kind = type(sums[c])
            means.append(float(kind(sums[c] / kind(present))))
        return nulls, means

    def _sorted_distinct(self, ddf, column):
        values = self._compute(ddf[column].dropna().unique())[0]
        return pd.Series(values, dtype=ddf._meta[column].dtype)

    def _categorical_map(self, ddf, p, step_json):
        column = p.get('COLUMN_NAME')
        self._meta_of(ddf, step_json)
        distinct = self._sorted_distinct(ddf, column)
        # The codes as the core engine gives them for the whole column's distinct values.
        probe = pd.DataFrame({column: distinct.reset_index(drop=True)})
        coded = _apply(probe, step_json)
        new_name = [c for c in coded.columns if c not in probe.columns]
        new_name = new_name[0] if new_name else column + str(p.get('COLUMN_SUFFIX') or '')
        mapping = dict(zip(probe[column].tolist(), coded[new_name].tolist()))
        dtype = coded[new_name].dtype
        meta_out = _category_codes(ddf._meta, column, new_name, mapping, dtype)
        return ddf.map_partitions(_category_codes, column, new_name, mapping, dtype, meta=meta_out,
                                  enforce_metadata=False)

    def _probe_columns(self, ddf, column, values, step_json):
        # The columns the step makes on the whole column: the core engine on one row per value.
        meta = ddf._meta
        probe = meta.reindex(range(len(values))).astype(object)
        probe[column] = pd.Series(values, dtype=meta[column].dtype).reset_index(drop=True) if len(values) else probe[column]
        probe = probe.astype({c: meta[c].dtype for c in meta.columns if c == column})
        return _apply(probe, step_json)

    def _one_hot(self, ddf, p, step_json):
        column = p.get('COLUMN_NAME')
        self._meta_of(ddf, step_json)
        distinct = self._sorted_distinct(ddf, column)
        full = self._probe_columns(ddf, column, distinct.tolist(), step_json)
        meta_out = self._meta_of(ddf, step_json)
        new_cols = [c for c in full.columns if c not in meta_out.columns]
        fills = {c: (0, 'uint8') for c in new_cols}
        columns = [c for c in full.columns]
        meta_out = _reindex_like(meta_out, columns, fills)
        return ddf.map_partitions(_apply_reindexed, step_json, columns, fills, meta=meta_out,
                                  enforce_metadata=False)

    def _split(self, ddf, p, step_json):
        column = p.get('COLUMN_NAME')
        sep = str(p.get('SPLIT_USING') or '')
        self._meta_of(ddf, step_json)
        try:
            n = int(p.get('NUMBER_OF_SPLITS', -1))
        except (TypeError, ValueError):
            n = -1
        width = int(self._compute(ddf[column].map_partitions(_split_width, sep, n, meta=(column, 'int64')))[0].max())
        example = sep.join(['x'] * width) if width > 0 else None
        full = self._probe_columns(ddf, column, [example] if example is not None else [], step_json) \
            if example is not None else self._meta_of(ddf, step_json)
        meta_out = self._meta_of(ddf, step_json)
        columns = list(full.columns)
        meta_out = _reindex_like(meta_out, columns, {})
        return ddf.map_partitions(_apply_reindexed, step_json, columns, {}, meta=meta_out, enforce_metadata=False)

    def _sort(self, ddf, p, step_json):
        columns = list(p.get('COLUMN_LIST') or [])
        asc = list(p.get('ASCENDING_LIST') or [True] * len(columns))
        meta_out = self._meta_of(ddf, step_json)
        if ddf.npartitions == 1:
            return ddf.map_partitions(_apply, step_json, meta=meta_out, enforce_metadata=False), ''
        return self._range_sorted(ddf, columns[0], bool(asc[0]), step_json, meta_out), \
            ('Rows with equal sort keys may be in another order than in the data: '
             'the Dask engine sorts across partitions.')

    def _range_sorted(self, ddf, first, ascending, step_json, meta_out):
        """Rows placed in ranges of the first key (equal keys in one partition, missing values
        in the last), then each partition ordered by every key by the core engine."""
        n = ddf.npartitions
        picks = self._compute(ddf[first].map_partitions(_spread, 32, meta=(first, ddf._meta[first].dtype)))[0]
        values = sorted(picks.dropna().tolist())
        bounds = [values[(len(values) * i) // n] for i in range(1, n)] if values else []
        bounds = sorted(set(bounds))
        placed = ddf.map_partitions(_place, first, bounds, ascending,
                                    meta=ddf._meta.assign(**{_PART: pd.Series([], dtype='int64')}))
        coded = _coded_columns(ddf, self._compute)
        if coded:
            placed = placed.map_partitions(_encode, coded, meta=_encode(placed._meta, coded))
        from dask.dataframe.shuffle import rearrange_by_divisions
        parts = len(bounds) + 2
        moved = rearrange_by_divisions(placed, _PART, list(range(parts + 1)))
        return moved.map_partitions(_sort_part, step_json, coded, meta=meta_out, enforce_metadata=False)

    def _group_by(self, ddf, p, step_json):
        keys = list(p.get('COLUMN_LIST') or [])
        meta_out = self._meta_of(ddf, step_json)
        # Only the keys and the summarised columns travel: the result reads nothing else.
        aggs = p.get('GROUP_BY_AGG_DICT') or {}
        named = aggs.keys() if isinstance(aggs, dict) else [a[0] for a in aggs if a]
        needed = [c for c in dict.fromkeys(list(keys) + list(named)) if c in ddf.columns]
        ddf = ddf[needed]
        coded = {}
        if ddf.npartitions > 1:
            # Each group whole in one partition; the core engine aggregates it there.
            coded = _coded_columns(ddf, self._compute)
            if coded:
                ddf = ddf.map_partitions(_encode, coded, meta=_encode(ddf._meta, coded))
            ddf = ddf.shuffle(on=keys, npartitions=ddf.npartitions)
        grouped = ddf.map_partitions(_group_part, step_json, coded, meta=meta_out, enforce_metadata=False)
        if grouped.npartitions == 1:
            return grouped
        sort_json = json.dumps([{'step_type': 'SORT',
                                 'step_params': {'COLUMN_LIST': keys, 'ASCENDING_LIST': [True] * len(keys)}}])
        # The groups ordered by their keys, as the core engine gives them; no two share keys.
        # The groups are computed once: the sort's ranges read them, then the sort.
        grouped, lengths = self._hold_with(grouped, len)
        groups = int(sum(lengths))
        if groups <= _ONE_PARTITION_ROWS:
            # Few groups: one partition, ordered by the core engine as a whole.
            return grouped.repartition(npartitions=1).map_partitions(_apply, sort_json, meta=meta_out,
                                                                     enforce_metadata=False)
        return self._range_sorted(grouped, keys[0], True, sort_json, meta_out)

    def _gathered(self, ddf, columns, step_json):
        for c in columns:
            if c:
                self._need(ddf, c)
        wanted = [c for c in dict.fromkeys(columns) if c]
        local = self._compute(ddf[wanted])[0].reset_index(drop=True)
        out = _apply(local, step_json)
        return dd.from_pandas(out, npartitions=max(1, min(ddf.npartitions, self.processes)))

    def _join(self, ddf, p, step_json):
        technique = str(p.get('JOIN_TECHNIQUE', '')).strip().lower()
        # The joined worksheet's data goes whole to every partition: the core engine joins each
        # partition to it in the left rows' order.
        meta_out = self._meta_of(ddf, step_json)
        if technique == 'left':
            return ddf.map_partitions(_apply, step_json, meta=meta_out, enforce_metadata=False), ''
        if technique == 'inner':
            # The core engine groups an inner join's rows by key across the whole frame; here
            # each partition's rows are grouped.
            return ddf.map_partitions(_apply, step_json, meta=meta_out, enforce_metadata=False), \
                Differs('The rows of the inner join are grouped by key within each partition, not across the data.')
        out = self._gathered_all(ddf, step_json)
        return out, 'The %s join was computed from the whole data gathered on the Cloud Worker.' % technique

    def _gathered_all(self, ddf, step_json):
        local = self._compute(ddf)[0].reset_index(drop=True)
        return dd.from_pandas(_apply(local, step_json), npartitions=max(1, min(ddf.npartitions, self.processes)))

    # What the application gets

    def _part_sizes(self, ddf, indices):
        """(rows, bytes) of these partitions of ddf, measured on the cluster once per state."""
        if self._sizes_of != ddf._name:
            self._sizes_of, self._sizes = ddf._name, {}
        missing = [i for i in indices if i not in self._sizes]
        if missing:
            from dask import delayed
            parts = ddf.to_delayed()
            found = dask.compute(*[delayed(_rows_and_bytes)(parts[i]) for i in missing])
            self._sizes.update((i, (int(r), int(b))) for i, (r, b) in zip(missing, found))
        return [self._sizes[i] for i in indices]

    def _leading_size(self, ddf, n):
        """(rows, bytes) of the frame's first n rows: the leading partitions' sizes, measured a
        growing batch at a time, so a short head measures only the first ones."""
        rows, need, first, batch = 0, 0.0, 0, 1
        while rows < n and first < ddf.npartitions:
            batch_end = min(ddf.npartitions, first + batch)
            for r, b in self._part_sizes(ddf, range(first, batch_end)):
                take = min(r, n - rows)
                need += b * take / r if r else 0
                rows += take
                if rows >= n:
                    break
            first, batch = batch_end, batch * 2
        return rows, int(need)

    def _whole(self, ddf):
        # The whole frame in this process, within the memory budget.
        if self.budget:
            found = self._part_sizes(ddf, range(ddf.npartitions))
            self._refuse_past_budget(sum(f[0] for f in found), sum(f[1] for f in found),
                                     'of the worksheet', 'ask for a sample of them, or export them to CSV or '
                                     'Parquet, which are written part by part')
        return ddf.compute().reset_index(drop=True)

    def sample(self, technique, n):
        """The rows the application shows: 'TOP' the first n, 'RANDOM' n at random, 'ALL'.
        A sample comes whole into this process: it is refused past the memory budget."""
        hint = 'ask for a smaller sample'
        def body():
            ddf = self.ddf
            if technique == 'ALL' or n is None:
                return self._whole(ddf)
            if technique in ('TOP', 'FIRST', 'HEAD'):
                if self.budget and n > 0:
                    rows, need = self._leading_size(ddf, int(n))
                    self._refuse_past_budget(rows, need, 'of the sample', hint)
                return ddf.head(int(n), npartitions=-1, compute=True).reset_index(drop=True)
            total = self.num_rows_locked()
            if total <= n:
                return self._whole(ddf)
            frac = min(1.0, float(n) / float(total) * 1.1)
            if self.budget:
                # About frac of every partition is gathered before the first n are kept.
                need = sum(b for _, b in self._part_sizes(ddf, range(ddf.npartitions))) * frac
                self._refuse_past_budget(int(n), int(need), 'of the sample', hint)
            got = ddf.sample(frac=frac, random_state=1).compute()
            return got.head(int(n)).reset_index(drop=True)
        return self._run(body)

    def partitions(self):
        """The frame in order, a partition at a time (for exports and whole frames sent in
        parts). A partition larger than an export's share of the memory budget comes in
        slices of its rows that each fit, so an export holds a few of them, never the frame."""
        from dask import delayed
        with _lock:
            self.ensure()
            ddf = self.ddf
            piece = self.budget // _EXPORT_PIECES
            with self._config():
                sizes = self._part_sizes(ddf, range(ddf.npartitions)) if piece > 0 else None
            held = {f.key: f for f in futures_of(ddf)}
            for i, part in enumerate(ddf.to_delayed()):
                rows, size = sizes[i] if sizes else (0, 0)
                slices = max(1, -(-size // piece)) if sizes and rows else 1
                step = -(-rows // slices)
                # A slice is cut where its partition is held. Left to the scheduler, a run of
                # slices of one partition counts as root tasks once the earlier ones are not
                # yet forgotten (a busy machine), and goes to any process, which first copies
                # the whole partition there.
                holders = []
                if slices > 1 and part.key in held:
                    # Keyed by the key's text, whatever the key's form.
                    holders = [w for ws in self.client.who_has([held[part.key]]).values() for w in ws]
                # None: the partition whole, as it is held.
                for first in range(0, rows, step) if slices > 1 else [None]:
                    with self._config():
                        if first is None:
                            got = part.compute()
                        elif holders:
                            got = self.client.compute(delayed(_rows_between)(part, first, first + step),
                                                      workers=holders, allow_other_workers=True).result()
                        else:
                            got = delayed(_rows_between)(part, first, first + step).compute()
                    got = got.reset_index(drop=True)
                    yield got
                    del got

    def columns(self):
        if self.ddf is None and self.source is not None:
            self._run(lambda: None)  # let go by a stopped step: built again first
        return [str(c) for c in self.ddf.columns] if self.ddf is not None else []

    def source_types(self):
        """The columns as loaded, with their types as the core engine names them."""
        return list(self.loaded_types)

    def _refuse_past_budget(self, rows, need, what, hint):
        if self.budget and need > self.budget:
            raise TooLarge('The %d rows %s take %s on %s, more than the Cloud Worker\'s memory budget of %s: %s'
                           % (rows, what, _size_text(need), self.cluster_name(), _size_text(self.budget), hint))

    def gather(self, n, seed):
        """The rows a model trains on, gathered into this process: all of them, or n drawn
        as pandas' sample(n, random_state=seed) draws them (in the frame's order), so a model
        built from them equals the one built on the whole frame in one process. TooLarge
        when they would take more than budget bytes."""
        def body():
            ddf = self.ddf
            found = ddf.map_partitions(_each_of, _rows_and_bytes, meta=(None, object)).compute().tolist()
            lengths = [int(f[0]) for f in found]
            total = sum(lengths)
            need = sum(int(f[1]) for f in found)
            picks = None
            if n and 0 < n < total:
                picks = np.sort(np.random.RandomState(seed).choice(total, size=n, replace=False))
                need = int(need * n / total)
            self._refuse_past_budget(n if picks is not None else total, need, 'the model trains on',
                                     'build it on a sample of them (the model\'s re-sample size)')
            if picks is None:
                return ddf.compute().reset_index(drop=True)
            from dask import delayed
            starts = np.cumsum([0] + lengths)
            parts = []
            for i, part in enumerate(ddf.to_delayed()):
                mine = picks[(picks >= starts[i]) & (picks < starts[i + 1])] - starts[i]
                if len(mine):
                    parts.append(delayed(_take_rows)(part, mine))
            got = dask.compute(*parts)
            return pd.concat(got).reset_index(drop=True) if got else ddf._meta.copy()
        return self._run(body)

    def profile(self, top_values=10, original=False):
        """The data profile's figures of the whole frame (a dict), computed on the cluster;
        original: of the data as loaded, from its file."""
        def body():
            if not original:
                return _profile(self, self.ddf, int(top_values))
            # Not held: each of the profile's passes reads the file again, so the cluster's
            # memory keeps one state of the data, as after a load.
            def each_of(ddf, each):
                return ddf, ddf.map_partitions(_each_of, each, meta=(None, object)).compute().tolist()
            loaded = self._source_frame(lambda ddf: ddf, each_of, told=False)[0]
            return _profile(self, loaded, int(top_values))
        return self._run(body)

    def _order_stats(self, ddf, column, n, lo, hi, ranks):
        """{rank: value} of the column's present values in order, exactly: each range is
        narrowed by counts per bin on the cluster until the values in it are few enough to
        gather and order here."""
        from functools import partial
        frame = ddf[[column]]
        todo = {r: (lo, hi) for r in set(ranks)}
        found = {}
        for rounds in range(16):
            if not todo:
                break
            ranges = sorted(set(todo.values()))
            counts = frame.map_partitions(_each_of, partial(_range_counts, column=column, ranges=ranges),
                                          meta=(None, object)).compute().tolist()
            for i, (a, b) in enumerate(ranges):
                below = sum(c[i][0] for c in counts)
                hist = np.sum([c[i][1] for c in counts], axis=0)
                mine = [r for r, rg in todo.items() if rg == (a, b)]
                if a == b:
                    for r in mine:
                        found[r] = a
                        del todo[r]
                    continue
                if hist.sum() <= _GATHER_VALUES or rounds == 15:
                    values = frame.map_partitions(_each_of, partial(_values_in, column=column, lo=a, hi=b),
                                                  meta=(None, object)).compute().tolist()
                    values = np.sort(np.concatenate(values)) if values else np.zeros(0)
                    for r in mine:
                        found[r] = float(values[r - below])
                        del todo[r]
                    continue
                edges = np.linspace(a, b, _QUANTILE_BINS + 1)
                cum = below + np.cumsum(hist)
                for r in mine:
                    j = int(np.searchsorted(cum, r, side='right'))
                    todo[r] = (float(edges[j]), float(edges[j + 1]))
        return found

    def col_stats(self, column):
        """Statistics as the core engine gives them, from Dask's reductions; quantiles of
        numbers are Dask's approximate ones."""
        def body():
            if column not in self.ddf.columns:
                raise KeyError(column)
            s = self.ddf[column]
            dt = self.ddf._meta[column].dtype
            if pd.api.types.is_bool_dtype(dt) or (pd.api.types.is_numeric_dtype(dt)):
                x = s.astype('float64')
                count, mn, mx = dask.compute(x.count(), x.min(), x.max())
                # The sum, mean and spread as numpy takes them, to the bit of the core engine's.
                _, _, sums = self._numpy_sums(self.ddf, [column], f64=True)
                total = float(sums[column])
                mean = total / count if count else None
                std = None
                if count > 1:
                    _, _, squares = self._numpy_sums(self.ddf, [column], f64=True, centres={column: mean})
                    std = math.sqrt(float(squares[column]) / (count - 1))
                    if dt == np.float32:
                        # pandas rounds a float32 column's variance to float32, and its root.
                        std = float(np.sqrt(np.float32(float(squares[column]) / (count - 1))))
                if count and dt == np.float32:
                    mean = self._numpy_means(self.ddf, [column])[1][0] # summed in float32
                q = x.quantile([0.25, 0.5, 0.75]).compute()
                stats = {'count': float(count), 'mean': _num(mean), 'std': _num(std), 'min': _num(mn),
                         '25%': _num(q.iloc[0]), '50%': _num(q.iloc[1]), '75%': _num(q.iloc[2]),
                         'max': _num(mx), 'sum': float(total),
                         'approximate': ['25%', '50%', '75%']}
                hist, edges = [], []
                if count and mn is not None and not pd.isna(mn):
                    lo, hi = float(mn), float(mx)
                    if pd.api.types.is_bool_dtype(dt):
                        edges = [0.0, 0.5, 1.0]
                    elif hi > lo:
                        edges = list(np.linspace(lo, hi, 11))
                    else:
                        edges = [lo - 0.5, hi + 0.5]
                    hist = x.dropna().map_partitions(lambda v, e=edges: pd.Series(np.histogram(v, bins=e)[0]),
                                                     meta=('h', 'int64')).compute()
                    hist = list(np.asarray(hist, dtype='float64').reshape(-1, len(edges) - 1).sum(axis=0))
                return str(dt), stats, hist, [float(e) for e in edges], pd.api.types.is_bool_dtype(dt), True
            # Counted on the cluster in hashed parts: only each part's number of values and
            # its most frequent one come here, never every distinct value.
            from functools import partial
            counts = s.dropna().astype(str).value_counts(split_out=max(1, self.ddf.npartitions))
            count, parts = dask.compute(s.count(), counts.map_partitions(
                _each_of, partial(_distinct_part, top_values=1), meta=(None, object)))
            count = int(count)
            parts = parts.tolist()
            stats = {'count': float(count), 'unique': float(sum(d for d, _ in parts)),
                     'top': None, 'freq': None}
            tops = [t for _, best in parts for t in best]
            if count and tops:
                # Ties: the smallest value, as the core engine picks it.
                top, freq = sorted(tops, key=lambda t: (-t[1], t[0]))[0]
                stats['top'] = top
                stats['freq'] = float(freq)
            return str(dt), stats, [], [], False, False
        return self._run(body)


def _num(v):
    if v is None or pd.isna(v):
        return None
    return float(v)


def make_session(address, processes, python, module_dir, blocksize, tls_ca='', tls_cert='', tls_key='', budget=0):
    s = Session(address, processes, python, module_dir, blocksize, (tls_ca, tls_cert, tls_key), budget)
    _sessions.add(s)
    return s


def shutdown():
    """The worker's exit: every cluster closed, then what a normal interpreter exit runs (the
    embedded one is never finalised), so multiprocessing releases its semaphores and the
    resource tracker finds nothing left behind."""
    for s in list(_sessions):
        s.close(told=False)
    _local.close()
    import atexit
    atexit._run_exitfuncs()
