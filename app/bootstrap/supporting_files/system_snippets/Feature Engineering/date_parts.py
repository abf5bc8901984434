import pandas as pd


def date_parts(df, column, parts=None):
    """Date parts

    Adds columns with parts of a date: year, month, day, weekday, hour, quarter, day of year.

    The new columns are named after the date column and the part, e.g. order_date_year.
    Text that reads as a date is read first; other text becomes missing.

    :param column: Date column | type=STR, column=true | The column holding dates
    :param parts: Parts | type=STR, list=true, choices=year;month;day;weekday;hour;quarter;dayofyear | Year, month and day when empty
    """
    d = pd.to_datetime(df[column], errors='coerce')
    for part in parts or ['year', 'month', 'day']:
        df[f'{column}_{part}'] = getattr(d.dt, part)
    return df
