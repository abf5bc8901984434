import pandas as pd


def drop_constant_columns(df, keep_columns=None):
    """Drop constant columns

    Removes the columns that hold one value in every row (missing values count as a value).

    :param keep_columns: Columns to keep anyway | type=STR, column=true, list=true, optional=true | Never dropped
    """
    keep = set(keep_columns or [])
    constant = [c for c in df.columns if c not in keep and df[c].nunique(dropna=False) <= 1]
    return df.drop(columns=constant)
