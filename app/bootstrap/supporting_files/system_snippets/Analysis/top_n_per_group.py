import pandas as pd


def top_n_per_group(df, group_column, value_column, n=3, smallest=False):
    """Top N per group

    Keeps the N rows with the largest (or smallest) values in each group.

    Ties keep the rows that come first. The rows come back in their original order.

    :param group_column: Group column | type=STR, column=true | Rows of one value form a group
    :param value_column: Value column | type=FLOAT, column=true | The values to compare
    :param n: Rows per group | type=INT, default=3 | At least 1
    :param smallest: Smallest | type=BOOL, default=false | Keep the smallest values instead
    """
    if n < 1:
        raise ValueError('N must be at least 1')
    order = df.sort_values(value_column, ascending=smallest, kind='stable')
    kept = order.groupby(group_column, sort=False).head(n)
    return df.loc[sorted(kept.index, key=df.index.get_loc)]
