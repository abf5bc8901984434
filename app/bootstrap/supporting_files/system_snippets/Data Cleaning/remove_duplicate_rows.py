import pandas as pd


def remove_duplicate_rows(df, columns=None, keep='first'):
    """Remove duplicate rows

    Removes rows that repeat an earlier (or later) row.

    Rows are compared on the chosen columns, or on all columns when none are chosen.
    The row numbers are kept as they were.

    :param columns: Columns to compare | type=STR, column=true, list=true, optional=true | All columns when empty
    :param keep: Row to keep | type=STR, choices=first;last;none | Which row of each repeated group stays ("none" drops them all)
    """
    subset = list(columns) if columns else None
    return df.drop_duplicates(subset=subset, keep=False if keep == 'none' else keep)
