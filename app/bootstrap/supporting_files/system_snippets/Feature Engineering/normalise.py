import pandas as pd


def normalise(df, columns, suffix='_norm'):
    """Normalise

    Scales numeric columns to the range 0 to 1 (min-max scaling) into new columns.

    A column whose values are all equal becomes 0.

    :param columns: Columns | type=FLOAT, column=true, list=true | Numeric columns to scale
    :param suffix: Suffix | type=STR, default=_norm | Added to each column's name for the new column
    """
    for c in columns:
        s = df[c].astype(float)
        span = s.max() - s.min()
        df[c + suffix] = (s - s.min()) / span if span else s * 0.0
    return df
