import pandas as pd


def extract_with_regex(df, column, pattern, new_column=''):
    """Extract with a regular expression

    Adds a column with the part of a text column that a regular expression matches.

    With a group in the pattern, for example (\\d+), the first group is taken; rows without
    a match get a missing value.

    :param column: Column | type=STR, column=true | The text column to search
    :param pattern: Pattern | type=STR | A Python regular expression
    :param new_column: New column | type=STR, optional=true | column_extract when empty
    """
    import re
    rx = re.compile(pattern)
    if rx.groups == 0:
        rx = re.compile('(' + pattern + ')')
    out = df[column].astype('string').str.extract(rx, expand=True)[0]
    df[new_column or f'{column}_extract'] = out.astype(object).where(out.notna(), None)
    return df
