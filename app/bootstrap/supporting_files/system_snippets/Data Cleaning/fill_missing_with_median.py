import pandas as pd


def fill_missing_with_median(df, columns):
    """Fill missing values with the median

    Replaces the missing values of numeric columns with each column's median.

    :param columns: Columns | type=FLOAT, column=true, list=true | Numeric columns to fill
    """
    for c in columns:
        df[c] = df[c].fillna(df[c].median())
    return df
