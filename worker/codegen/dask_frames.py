# Dask's partitions keep one type per column, and the code holds a few partitions at a time,
# never the frame: a CSV file is read in blocks twice, first for each column's kinds (each
# block parsed and let go), then with the types the whole file gives them by the engine's
# rule; each step's result is settled to one type per column from a pass over its partitions.

try:
    from dask.dataframe.io.csv import AUTO_BLOCKSIZE as _VM_DASK_BLOCK_BYTES
except ImportError:
    _VM_DASK_BLOCK_BYTES = 64000000
# The bytes of text one partition reads: VELMORA_DASK_BLOCK_BYTES, else Dask's own size.
_VM_BLOCK_BYTES = int(os.environ.get("VELMORA_DASK_BLOCK_BYTES") or 0) or _VM_DASK_BLOCK_BYTES


def _vm_block(path, offset, header, opts, types=None):
    # The lines that begin in [offset, offset + the block's bytes), read by the task that parses
    # them: no block waits in memory for its turn.
    import io
    from fsspec.utils import read_block
    with open(path, "rb") as f:
        block = read_block(f, offset, _VM_BLOCK_BYTES, b"\n")
    return pd.read_csv(io.BytesIO(header + block), dtype=types, low_memory=False, **opts)


def _vm_block_kinds(path, offset, header, opts):
    # Each column's kind as read_csv types it from this block's rows, whether it has a gap and
    # whether its whole numbers go below 0; the block itself is let go.
    pdf = _vm_engine_typed(_vm_block(path, offset, header, opts))
    out = []
    for j in range(pdf.shape[1]):
        s = pdf.iloc[:, j]
        gap = bool(s.isna().any())
        present = s.dropna() if gap else s
        t = s.dtype
        if not len(present):
            kind = "gap"
        elif pd.api.types.is_bool_dtype(t) or (t == object and _vm_is_truths(s)):
            kind = "truth"
        elif pd.api.types.is_unsigned_integer_dtype(t):
            kind = "uint"
        elif pd.api.types.is_integer_dtype(t):
            kind = "int"
        elif pd.api.types.is_float_dtype(t):
            kind = "float"
        else:
            kind = "text"
        out.append((kind, gap, kind == "int" and bool((present < 0).any())))
    return out


def _vm_file_type(kinds):
    # A column's type over the whole file, as the engine's reader joins its pieces: a gap makes
    # whole numbers decimals and truth values nullable; whole numbers past int64 with ones
    # below 0, and kinds that mix otherwise, are texts.
    gap = any(k[1] for k in kinds)
    found = {k[0] for k in kinds} - {"gap"}
    if not found:
        return "float64"
    if found <= {"int", "uint"}:
        if "uint" in found and any(k[2] for k in kinds):
            return object
        return "float64" if gap else ("uint64" if "uint" in found else "int64")
    if found <= {"int", "uint", "float"}:
        return "float64"
    if found == {"truth"}:
        return "boolean" if gap else "bool"
    return object


def _vm_read_csv(module, conn):
    if module is not dd:
        return _vm_read_pandas_csv(conn)
    import io
    path = conn["path"]
    opts = _vm_csv_options(conn)
    skip = int(opts.pop("skiprows", 0))
    # Every block but the first is read after the header line, the first line that is not blank.
    with open(path, "rb") as f:
        for _ in range(skip):
            f.readline()
        header = f.readline()
    if header.startswith(b"\xef\xbb\xbf"):
        header = header[3:]
    if not header.endswith(b"\n"):
        header += b"\n"
    offsets = range(0, max(os.path.getsize(path), 1), _VM_BLOCK_BYTES)
    heads = [b""] + [header] * (len(offsets) - 1)
    each = [dict(opts, skiprows=skip)] + [opts] * (len(offsets) - 1)
    kinds = dask.compute(*[dask.delayed(_vm_block_kinds)(path, b, h, o) for b, h, o in zip(offsets, heads, each)])
    names = list(pd.read_csv(io.BytesIO(header), **opts).columns)
    types = {c: _vm_file_type([k[j] for k in kinds if j < len(k)]) for j, c in enumerate(names)}
    meta = pd.read_csv(io.BytesIO(header), dtype=types, **opts)
    parts = [dask.delayed(_vm_block)(path, b, h, o, types) for b, h, o in zip(offsets, heads, each)]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def _vm_no_value_typed(pdf, types):
    # A column without a value in this partition takes the type it has elsewhere (a text
    # function over a partition of gaps still gives text; whole numbers with a gap, decimals).
    for c, t in types.items():
        if c in pdf.columns and pdf[c].dtype != t and not pdf[c].notna().any():
            pdf[c] = pdf[c].astype("float64" if t.kind in "iu" else t)
    return pdf


def _vm_partition_step(pdf, step, types):
    return _vm_no_value_typed(step(pdf), types)


def _vm_each_partition(df, step):
    # The catalogue functions type their results by the values: the empty frame would give
    # every new column as decimals.
    meta = step(df._meta_nonempty).iloc[:0]
    return df.map_partitions(_vm_partition_step, step, dict(meta.dtypes), meta=meta)


def _vm_joined(parts, cells_typed=None):
    # The partitions as one frame, its rows numbered from 0 as the engine's are, each column of
    # the type its values over every partition give it: partitions without a value take the
    # others' type; where partitions' values typed it apart (numbers in one, texts in another),
    # the catalogue's rule over all of them decides, as the engine decides over the whole column.
    parts = list(parts)
    alike, apart = {}, []
    for c in parts[0].columns:
        held = [p[c].dtype for p in parts if p[c].notna().any()]
        if any(t != held[0] for t in held):
            apart.append(c)
        elif held:
            alike[c] = held[0]
    out = pd.concat([_vm_no_value_typed(p, alike) for p in parts], ignore_index=True)
    for c in apart if cells_typed else []:
        out[c] = cells_typed(out[c])
    return out


def _vm_types_here(pdf):
    # Each column's type in this partition, whether it holds a value and whether a gap.
    held, gaps = pdf.notna().any(), pdf.isna().any()
    return {c: (pdf[c].dtype, bool(held[c]), bool(gaps[c])) for c in pdf.columns}


def _vm_one_type(types, gap):
    # The type the catalogue's rule gives a column whose partitions' values have these types;
    # None for kinds it leaves as they are.
    kinds = set()
    for t in types:
        if t == object:
            kinds.add("text")
        elif pd.api.types.is_bool_dtype(t):
            kinds.add("bool")
        elif pd.api.types.is_datetime64_any_dtype(t):
            kinds.add("date")
        elif pd.api.types.is_integer_dtype(t):
            kinds.add("int")
        elif pd.api.types.is_float_dtype(t):
            kinds.add("float")
        else:
            return None
    if not kinds:
        return None
    if "text" in kinds or ("date" in kinds and len(kinds) > 1):
        return np.dtype(object)
    if "date" in kinds:
        return types[0] if all(t == types[0] for t in types) else None
    if "float" in kinds or ("int" in kinds and ("bool" in kinds or gap)):
        return np.dtype("float64")
    if "int" in kinds:
        # Whole numbers past int64 are uint64 in every partition that holds them.
        unsigned = all(pd.api.types.is_unsigned_integer_dtype(t) for t in types if pd.api.types.is_integer_dtype(t))
        return np.dtype("uint64" if unsigned else "int64")
    return pd.BooleanDtype()


def _vm_as_type(s, t):
    if s.dtype == t:
        return s
    if t == object and s.notna().any() and "_vm_cell" in globals():
        # Numbers and dates among texts are written as the engine writes them.
        cells = [_vm_cell(v) for v in s.tolist()]
        return pd.Series([None if c is None else c if isinstance(c, str) else _vm_text(c) for c in cells],
                         index=s.index, dtype=object)
    return s.astype(t)


def _vm_settle_part(pdf, plan):
    if any(pdf[c].dtype != t for c, t in plan.items()):
        pdf = pdf.copy()
        for c, t in plan.items():
            pdf[c] = _vm_as_type(pdf[c], t)
    return pdf


def _vm_settled(df):
    # The frame with one type per column in every partition, as the engine types a whole
    # column: a function's result that the partitions' values typed apart (numbers in one,
    # texts in another) takes the catalogue's rule over all of them, before the next step reads
    # it. The plan comes from a pass that keeps only each partition's types, so the frame is
    # computed again by the next pass rather than held: memory does not grow with the file.
    found = dask.compute(*[dask.delayed(_vm_types_here)(p) for p in df.to_delayed()])
    plan = {}
    for c in df.columns:
        held = [f[c][0] for f in found if f[c][1]]
        want = _vm_one_type(held, any(f[c][2] for f in found))
        if want is not None and (df._meta[c].dtype != want or any(f[c][0] != want for f in found)):
            plan[c] = want
    if not plan:
        return df
    return df.map_partitions(_vm_settle_part, plan, meta=_vm_settle_part(df._meta, plan))
