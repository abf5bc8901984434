import pandas as pd


def rolling_mean(df, column, window=3, min_periods=1, group_column=None):
    """Rolling mean

    Adds the mean of a numeric column over a moving window of rows.

    Each row's value is the mean of that row and the rows before it, in the current row order.

    :param column: Column | type=FLOAT, column=true | The numeric column
    :param window: Window | type=INT, default=3 | Rows in the window
    :param min_periods: Fewest values | type=INT, default=1 | Fewer values give a missing mean
    :param group_column: Group column | type=STR, column=true, optional=true | A window within each group
    """
    name = f'{column}_mean{window}'
    if group_column:
        df[name] = df.groupby(group_column, sort=False)[column].transform(
            lambda s: s.rolling(window, min_periods=min_periods).mean())
    else:
        df[name] = df[column].rolling(window, min_periods=min_periods).mean()
    return df
