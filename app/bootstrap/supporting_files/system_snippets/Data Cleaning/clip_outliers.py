import pandas as pd


def clip_outliers(df, column, lower=0.01, upper=0.99):
    """Clip outliers by quantile

    Limits a numeric column to the range between two of its quantiles.

    Values below the lower quantile become the lower quantile, values above the upper one
    become the upper one. Missing values stay missing.

    :param column: Column | type=FLOAT, column=true | The numeric column to clip
    :param lower: Lower quantile | type=FLOAT, default=0.01 | Between 0 and 1
    :param upper: Upper quantile | type=FLOAT, default=0.99 | Between 0 and 1, above the lower one
    """
    if not 0 <= lower < upper <= 1:
        raise ValueError('The quantiles must satisfy 0 <= lower < upper <= 1')
    lo, hi = df[column].quantile([lower, upper])
    df[column] = df[column].clip(lo, hi)
    return df
