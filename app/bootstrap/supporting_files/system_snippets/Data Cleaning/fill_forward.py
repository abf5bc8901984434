import pandas as pd


def fill_forward(df, columns=None, limit=None):
    """Fill forward

    Fills each missing value with the last value above it in the same column.

    :param columns: Columns | type=STR, column=true, list=true, optional=true | All columns when empty
    :param limit: Most rows filled in a row | type=INT, optional=true | No limit when empty
    """
    cols = list(columns) if columns else list(df.columns)
    df[cols] = df[cols].ffill(limit=limit)
    return df
