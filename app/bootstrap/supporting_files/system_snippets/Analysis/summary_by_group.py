import pandas as pd


def summary_by_group(df, group_columns, value_column, since=None):
    """Summary by group

    One row per group with the count, sum, mean, minimum and maximum of a numeric column.

    :param group_columns: Group columns | type=STR, column=true, list=true | Rows with the same values form a group
    :param value_column: Value column | type=FLOAT, column=true | The numeric column to summarise
    :param since: Rows from | type=DATE_TIME, optional=true | Only rows whose first date-time column is at or after it
    """
    if since:
        dates = [c for c in df.columns if pd.api.types.is_datetime64_any_dtype(df[c])]
        if dates:
            df = df[df[dates[0]] >= pd.Timestamp(since)]
    g = df.groupby(list(group_columns))[value_column]
    return g.agg(['count', 'sum', 'mean', 'min', 'max']).reset_index()
