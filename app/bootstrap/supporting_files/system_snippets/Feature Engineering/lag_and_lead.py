import pandas as pd


def lag_and_lead(df, column, periods=1, group_column=None):
    """Lag and lead

    Adds the value of a column from an earlier row (lag) and from a later row (lead).

    Rows are taken in their current order, within each group when a group column is chosen.

    :param column: Column | type=STR, column=true | The column to shift
    :param periods: Rows | type=INT, default=1 | How many rows back and ahead
    :param group_column: Group column | type=STR, column=true, optional=true | Shift within each group
    """
    src = df.groupby(group_column, sort=False)[column] if group_column else df[column]
    df[f'{column}_lag{periods}'] = src.shift(periods)
    df[f'{column}_lead{periods}'] = src.shift(-periods)
    return df
