import pandas as pd


def standardise(df, columns, suffix='_std'):
    """Standardise

    Turns numeric columns into z-scores (mean 0, standard deviation 1) in new columns.

    The sample standard deviation is used, as pandas' std() does. A column with no spread becomes 0.

    :param columns: Columns | type=FLOAT, column=true, list=true | Numeric columns to standardise
    :param suffix: Suffix | type=STR, default=_std | Added to each column's name for the new column
    """
    for c in columns:
        s = df[c].astype(float)
        sd = s.std()
        df[c + suffix] = (s - s.mean()) / sd if sd else s * 0.0
    return df
