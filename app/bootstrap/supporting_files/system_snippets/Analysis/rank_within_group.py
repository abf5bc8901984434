import pandas as pd


def rank_within_group(df, group_column, value_column, ascending=False, method='min'):
    """Rank within group

    Adds the rank of each row's value within its group (1 = the largest, or the smallest).

    :param group_column: Group column | type=STR, column=true | Rows of one value form a group
    :param value_column: Value column | type=FLOAT, column=true | The values to rank
    :param ascending: Smallest first | type=BOOL, default=false | Rank 1 for the smallest value
    :param method: Ties | type=STR, choices=min;max;dense;first;average, default=min | How equal values are ranked
    """
    df[f'{value_column}_rank'] = df.groupby(group_column)[value_column].rank(ascending=ascending, method=method)
    return df
