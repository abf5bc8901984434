import pandas as pd


def percent_of_total(df, column, group_column=None, decimals=2):
    """Percent of total

    Adds each row's share of a numeric column's total, in percent, overall or within its group.

    :param column: Column | type=FLOAT, column=true | The numeric column
    :param group_column: Group column | type=STR, column=true, optional=true | Totals per group when chosen
    :param decimals: Decimals | type=INT, default=2 | Rounding of the percentage
    """
    total = df.groupby(group_column)[column].transform('sum') if group_column else df[column].sum()
    df[f'{column}_pct'] = (df[column] / total * 100).round(decimals)
    return df
