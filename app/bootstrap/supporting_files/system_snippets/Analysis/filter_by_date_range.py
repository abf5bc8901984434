import pandas as pd


def filter_by_date_range(df, column, start=None, end=None):
    """Filter by date range

    Keeps the rows whose date lies between a start and an end date (both included).

    :param column: Date column | type=STR, column=true | The column holding dates
    :param start: From | type=DATE, optional=true | No lower bound when empty
    :param end: To | type=DATE, optional=true | No upper bound when empty
    """
    d = pd.to_datetime(df[column], errors='coerce')
    keep = d.notna()
    if start:
        keep &= d >= pd.Timestamp(start)
    if end:
        keep &= d < pd.Timestamp(end) + pd.Timedelta(days=1)
    return df[keep]
