import pandas as pd


def clean_text(df, column, lowercase=True, collapse_spaces=True, strip_punctuation=False):
    """Clean up text

    Trims a text column and, as chosen, lower-cases it, collapses runs of white space and
    removes punctuation.

    :param column: Column | type=STR, column=true | The text column to clean
    :param lowercase: Lower case | type=BOOL, default=true | Change letters to lower case
    :param collapse_spaces: Collapse spaces | type=BOOL, default=true | Runs of white space become one space
    :param strip_punctuation: Remove punctuation | type=BOOL, default=false | Removes characters that are neither letters, digits nor spaces
    """
    s = df[column].astype('string').str.strip()
    if lowercase:
        s = s.str.lower()
    if strip_punctuation:
        s = s.str.replace(r'[^\w\s]', '', regex=True)
    if collapse_spaces:
        s = s.str.replace(r'\s+', ' ', regex=True)
    df[column] = s.astype(object).where(s.notna(), None)
    return df
