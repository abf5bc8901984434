def my_snippet(df, column, factor=2):
    """My snippet

    One line saying what the snippet does.

    More lines here describe it further. Each parameter line below gives the label users
    see, its settings (type=STR|INT|FLOAT|BOOL|DATE|DATE_TIME, column=true, list=true,
    optional=true, choices=a;b;c, default=value) and its help text.

    :param column: Column | type=STR, column=true | The column to change
    :param factor: Factor | type=FLOAT, default=2 | What the column is multiplied by
    """
    df[column] = df[column] * factor
    return df
