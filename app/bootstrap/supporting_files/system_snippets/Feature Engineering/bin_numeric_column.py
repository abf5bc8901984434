import pandas as pd


def bin_numeric_column(df, column, bins=4, equal_counts=False, new_column=''):
    """Bin a numeric column

    Puts the values of a numeric column into ranges, as a category column of range labels.

    Equal widths split the range of values evenly; equal counts put about as many rows in each bin.

    :param column: Column | type=FLOAT, column=true | The numeric column to bin
    :param bins: Number of bins | type=INT, default=4 | At least 1
    :param equal_counts: Equal counts | type=BOOL, default=false | Bins by quantile instead of equal widths
    :param new_column: New column | type=STR, optional=true | column_bin when empty
    """
    if bins < 1:
        raise ValueError('The number of bins must be at least 1')
    cut = pd.qcut(df[column], bins, duplicates='drop') if equal_counts else pd.cut(df[column], bins)
    df[new_column or f'{column}_bin'] = cut.astype(str).where(cut.notna(), None).astype('category')
    return df
