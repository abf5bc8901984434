#!/usr/bin/python3
"""Draws the application's icons as small SVG files (turned into PNG by the build).

  draw_glyphs.py --list        prints the relative names of the SVGs
  draw_glyphs.py --out DIR     writes them under DIR

Every picture is our own: a coloured badge with a short label or a simple shape. Single
images are drawn in mid tones that read on light and dark palettes. Of an icon with a light
and a dark image, the dark-mode one is drawn light on a transparent ground and the light-mode
one dark, whatever its file name says.
"""
import os
import sys

FONT = "Liberation Sans"
ON_DARK = "#ececec"   # strokes of images taken in dark mode
ON_LIGHT = "#262626"  # strokes of images taken in light mode

# Palette of the badges.
C = {
    "blue": "#2f6fb5", "teal": "#17877e", "green": "#2e8b3e", "red": "#c0392b",
    "orange": "#d9731a", "purple": "#7b4fb0", "grey": "#6b7280", "brown": "#8a5a2b",
    "navy": "#24407a", "pink": "#b03a74", "olive": "#6d7d1e", "cyan": "#1b8fb5",
}

# Single images: (path, kind, colour, label). kind: badge (rounded square with a label),
# round (disc with a label) or a shape name (see SHAPES).
SINGLE = [
    # message boxes
    ("toolbar/checked", "check", "green", ""),
    ("error", "round", "red", "!"),
    ("question", "round", "blue", "?"),
    ("information", "round", "teal", "i"),
    # application
    ("velmora_32_32", "badge", "purple", "V"),
    ("velmora_50_50", "badge", "purple", "V"),
    ("velmora", "badge", "purple", "V"),
    ("velmora_app_win", "badge", "navy", "V"),
    ("mini/velmora", "badge", "purple", "V"),
    # main toolbar
    ("toolbar/open", "folder", "orange", ""),
    ("toolbar/save", "badge", "blue", "S"),
    ("toolbar/export", "arrow_r", "teal", ""),
    ("toolbar/close", "cross", "grey", ""),
    ("toolbar/cloud", "cloud", "cyan", ""),
    ("toolbar/cloud-details", "cloud", "navy", ""),
    ("toolbar/explore", "badge", "teal", "Ex"),
    ("toolbar/settings", "round", "grey", "*"),
    ("toolbar/help", "round", "blue", "?"),
    # worksheet menus and history
    ("toolbar/prepare", "badge", "green", "Pr"),
    ("toolbar/analyze", "badge", "navy", "An"),
    ("toolbar/line-chart", "line", "blue", ""),
    ("toolbar/steps", "badge", "grey", "St"),
    ("toolbar/activity_log", "badge", "brown", "Lg"),
    ("toolbar/activity", "badge", "olive", "Ac"),
    ("toolbar/activity_with_comment", "badge", "orange", "Ac"),
    ("mini/undo", "arrow_l", "blue", ""),
    ("mini/redo", "arrow_r", "blue", ""),
    ("toolbar/back", "arrow_l", "grey", ""),
    # column operations
    ("toolbar/sort", "badge", "navy", "Az"),
    ("mini/sort_asc", "arrow_u", "green", ""),
    ("mini/sort_desc", "arrow_d", "red", ""),
    ("toolbar/filter", "funnel", "blue", ""),
    ("mini/filter_green", "funnel", "green", ""),
    ("mini/filter_red", "funnel", "red", ""),
    ("toolbar/hide_column", "badge", "grey", "Hd"),
    ("toolbar/rename_column", "badge", "teal", "Rn"),
    ("toolbar/delete_column", "badge", "red", "Dc"),
    ("toolbar/move_left", "arrow_l", "teal", ""),
    ("toolbar/move_right", "arrow_r", "teal", ""),
    ("toolbar/convert-type", "badge", "purple", "Ty"),
    ("toolbar/missing", "badge", "orange", "Na"),
    ("toolbar/categorical", "badge", "pink", "Ca"),
    ("toolbar/one_hot", "badge", "red", "01"),
    ("toolbar/split_column", "badge", "olive", "Sp"),
    ("toolbar/tree", "badge", "brown", "Gb"),
    ("toolbar/function", "badge", "purple", "fx"),
    ("toolbar/join", "badge", "cyan", "Jn"),
    ("mini/pencil", "badge", "orange", "e"),
    ("toolbar/time_sample", "badge", "teal", "Ts"),
    ("toolbar/excel", "badge", "green", "X"),
    ("toolbar/bellcurve", "badge", "navy", "Qs"),
    ("toolbar/pivot-table", "badge", "pink", "Pv"),
    ("toolbar/profile", "badge", "blue", "Pf"),
    # data source, engine, sampling
    ("toolbar/engine", "badge", "grey", "En"),
    ("toolbar/sample", "badge", "olive", "Sa"),
    ("explorer_types/database", "cylinder", "blue", ""),
    ("toolbar/cloud-worker-config", "cloud", "orange", ""),
    ("explorer_types/cloud-data", "cloud", "teal", ""),
    # code, AI, models
    ("toolbar/python", "badge", "navy", "Py"),
    ("toolbar/sql", "badge", "cyan", "SQL"),
    ("toolbar/snippets", "badge", "brown", "{}"),
    ("logos/open_ai_logo", "round", "grey", "AI"),
    ("toolbar/play", "play", "green", ""),
    ("toolbar/cancel", "cross", "red", ""),
    ("toolbar/model", "badge", "purple", "M"),
    ("toolbar/predict", "badge", "pink", "Pd"),
    ("toolbar/deploy", "arrow_u", "purple", ""),
    ("toolbar/model-api", "badge", "navy", "API"),
    ("toolbar/mlflow", "round", "cyan", "ML"),
    # Cloud Workers
    ("toolbar/launch", "badge", "orange", "+"),
    ("toolbar/play_orange", "play", "orange", ""),
    ("toolbar/stop", "stop", "red", ""),
    ("toolbar/restart", "badge", "teal", "Rb"),
    ("toolbar/reset", "badge", "orange", "Rs"),
    ("toolbar/terminate", "cross", "brown", ""),
    ("toolbar/replicate", "badge", "cyan", "Rp"),
    ("toolbar/ssh", "badge", "grey", ">_"),
    ("logos/jupyter_logo", "round", "orange", "Nb"),
    # explorer, files, general commands
    ("toolbar/add_connection", "badge", "green", "C+"),
    ("toolbar/edit_connection", "badge", "blue", "Ce"),
    ("toolbar/delete_connection", "badge", "red", "C-"),
    ("toolbar/install_driver", "badge", "olive", "Dr"),
    ("toolbar/new_folder", "folder", "green", ""),
    ("toolbar/script", "badge", "brown", "Sh"),
    ("toolbar/upload", "arrow_u", "blue", ""),
    ("toolbar/download", "arrow_d", "blue", ""),
    ("toolbar/refresh", "round", "teal", "R"),
    ("toolbar/delete", "cross", "red", ""),
    ("toolbar/copy", "badge", "grey", "Cp"),
    ("toolbar/paste", "badge", "brown", "Ps"),
    ("toolbar/rename", "badge", "teal", "Rn"),
    ("logos/airflow_logo", "round", "teal", "Wf"),
    # data engines of the code export
    ("logos/pandas_logo", "badge", "navy", "pd"),
    ("logos/dask_logo", "badge", "orange", "Dk"),
    ("logos/rapids_logo", "badge", "purple", "GPU"),
    ("logos/spark_logo", "badge", "red", "Sp"),
    # spreadsheet round trip
    ("xl_prep/excel_export", "arrow_u", "green", ""),
    ("xl_prep/excel_import", "arrow_d", "green", ""),
    # formula builder
    ("formula/brain", "round", "pink", "ML"),
    ("formula/clock", "round", "grey", "t"),
    ("formula/up-chevron", "chevron_u", "grey", ""),
    ("formula/down-chevron", "chevron_d", "grey", ""),
    ("other/browser", "round", "blue", "W"),
    ("other/tutorial", "badge", "orange", "Tu"),
    ("other/table", "table", "blue", ""),
    ("other/search", "round", "grey", "S"),
    # the model build objectives (drawn larger: their buttons show them at up to 50 x 65)
    ("other/objective", "badge", "blue", "Y"),
    ("other/forecast", "line", "teal", ""),
    ("other/anomaly", "dots", "red", ""),
    ("other/segmentation", "bars", "purple", ""),
    # file-tree marks
    ("mini/folder", "folder", "orange", ""),
    ("mini/excel", "badge", "green", "X"),
    ("mini/notebook", "badge", "orange", "N"),
    ("mini/python", "badge", "navy", "P"),
    ("mini/script", "badge", "brown", "$"),
    ("mini/other", "badge", "grey", "F"),
    # graph kinds
    ("graph/plot", "line", "blue", ""),
    ("graph/bar", "bars", "teal", ""),
    ("graph/barh", "barsh", "teal", ""),
    ("graph/histogram", "hist", "purple", ""),
    ("graph/boxplot", "boxplot", "orange", ""),
    ("graph/scatter", "dots", "pink", ""),
    # regions
    ("other/aws", "badge", "orange", "Cl"),
    ("other/docker", "badge", "cyan", "Ct"),
    ("explorer_types/laptop", "laptop", "grey", ""),
    # settings pages: ways of going online, accounts, containers, network
    ("logos/velmora_cloud", "cloud", "purple", ""),
    ("logos/enterprise_cloud", "cloud", "navy", ""),
    ("logos/aws_cloud", "cloud", "orange", ""),
    ("logos/local_cloud", "laptop", "teal", ""),
    ("other/contact_us", "round", "blue", "@"),
    ("other/podman", "badge", "purple", "Pm"),
    ("other/container", "badge", "teal", "Ct"),
    ("other/download_simple", "arrow_d", "green", ""),
    ("other/login", "badge", "green", "In"),
    ("other/change_password", "badge", "orange", "**"),
    ("other/forgot_password", "round", "orange", "?"),
    ("other/network", "round", "navy", "Nw"),
    # the Cloud Worker home page: start, hosted service, Kubernetes
    ("other/power_on", "round", "green", "On"),
    ("other/saas", "cloud", "purple", ""),
    ("other/k8s", "badge", "navy", "K8"),
    # connection kinds (neutral badges, no product logos)
    ("explorer_types/s3", "cylinder", "orange", ""),
    ("explorer_types/postgresql", "badge", "navy", "PG"),
    ("explorer_types/mysql", "badge", "cyan", "MY"),
    ("explorer_types/mssql", "badge", "red", "MS"),
    ("explorer_types/oracle", "badge", "red", "OR"),
    ("explorer_types/sqlite", "badge", "blue", "SL"),
    ("explorer_types/snowflake", "badge", "cyan", "SF"),
    ("explorer_types/redshift", "badge", "purple", "RS"),
    ("explorer_types/trino", "badge", "pink", "TR"),
    ("explorer_types/dremio", "badge", "teal", "DR"),
    ("explorer_types/elasticsearch", "badge", "olive", "ES"),
    ("explorer_types/opensearch", "badge", "navy", "OS"),
    ("explorer_types/dynamodb", "badge", "blue", "DY"),
    ("explorer_types/cockroachdb", "badge", "purple", "CR"),
    ("explorer_types/hana", "badge", "navy", "HA"),
    ("explorer_types/athena", "badge", "brown", "AT"),
    ("explorer_types/teradata", "badge", "orange", "TD"),
    ("explorer_types/db2", "badge", "green", "D2"),
    ("explorer_types/cloudera", "badge", "blue", "CL"),
    ("explorer_types/hive", "badge", "olive", "HV"),
    ("explorer_types/custom_db", "cylinder", "grey", ""),
    ("explorer_types/local_file", "laptop", "teal", ""),
    ("explorer_types/node_file", "cloud", "blue", ""),
]

# Images taken by the dark-mode flag: (light-mode path, dark-mode path, shape, label).
PAIRS = [
    ("mini/abc", "mini/abc_dark", "text", "abc"),
    ("mini/hashtag", "mini/hashtag_dark", "text", "#"),
    ("mini/hashtag2", "mini/hashtag2_dark", "text", "#.#"),
    ("mini/clock", "mini/clock_dark", "clock", ""),
    ("mini/check", "mini/check_dark", "check", ""),
    ("other/exp_divider_light_left", "other/exp_divider_dark_left", "chevron_l", ""),
    ("other/exp_divider_light_right", "other/exp_divider_dark_right", "chevron_r", ""),
    ("formula/calculator", "formula/calculator_light", "text", "+-"),
    ("formula/text", "formula/text_light", "text", "T"),
    ("formula/statistics", "formula/statistics_light", "bars", ""),
    ("formula/calendar", "formula/calendar_light", "calendar", ""),
    ("formula/logical", "formula/logical_light", "text", "&&"),
    ("formula/udf", "formula/udf_light", "text", "fn"),
    ("mini/link", "mini/link_dark", "link", ""),
    ("mini/table_black", "mini/table_white", "table", ""),
]


def size_of(path):
    if path.startswith("mini/"):
        return 16
    if path in ("velmora_50_50", "other/objective", "other/forecast", "other/anomaly", "other/segmentation"):
        return 50
    if path.startswith("logos/") and path.endswith("_cloud"):
        return 64
    return 32


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def label(text, colour, size_hint=None):
    n = len(text)
    fs = size_hint or {1: 20, 2: 15, 3: 11}.get(n, 10)
    return (f'<text x="16" y="{16 + fs * 0.36:.1f}" font-family="{FONT}" font-weight="bold" '
            f'font-size="{fs}" text-anchor="middle" fill="{colour}">{esc(text)}</text>')


# Shapes in a 32 x 32 box; s = stroke/fill colour.
def sh_check(s):
    return (f'<path d="M6 17 L13 24 L26 8" fill="none" stroke="{s}" stroke-width="4.5" '
            'stroke-linecap="round" stroke-linejoin="round"/>')


def sh_cross(s):
    return (f'<path d="M8 8 L24 24 M24 8 L8 24" stroke="{s}" stroke-width="5" '
            'stroke-linecap="round"/>')


def sh_arrow(d):
    pts = {"r": "M5 16 H23 M16 8 L25 16 L16 24", "l": "M27 16 H9 M16 8 L7 16 L16 24",
           "u": "M16 27 V9 M8 16 L16 7 L24 16", "d": "M16 5 V23 M8 16 L16 25 L24 16"}[d]
    return lambda s: (f'<path d="{pts}" fill="none" stroke="{s}" stroke-width="4" '
                      'stroke-linecap="round" stroke-linejoin="round"/>')


def sh_chevron(d):
    pts = {"l": "M20 6 L10 16 L20 26", "r": "M12 6 L22 16 L12 26",
           "u": "M6 20 L16 10 L26 20", "d": "M6 12 L16 22 L26 12"}[d]
    return lambda s: (f'<path d="{pts}" fill="none" stroke="{s}" stroke-width="4" '
                      'stroke-linecap="round" stroke-linejoin="round"/>')


SHAPES = {
    "check": sh_check,
    "cross": sh_cross,
    "arrow_r": sh_arrow("r"), "arrow_l": sh_arrow("l"),
    "arrow_u": sh_arrow("u"), "arrow_d": sh_arrow("d"),
    "chevron_l": sh_chevron("l"), "chevron_r": sh_chevron("r"),
    "chevron_u": sh_chevron("u"), "chevron_d": sh_chevron("d"),
    "play": lambda s: f'<path d="M9 5 L27 16 L9 27 Z" fill="{s}"/>',
    "stop": lambda s: f'<rect x="7" y="7" width="18" height="18" rx="2" fill="{s}"/>',
    "folder": lambda s: (f'<path d="M3 8 H12 L15 11 H29 V26 H3 Z" fill="{s}"/>'
                         '<path d="M3 13 H29" stroke="#ffffff" stroke-opacity="0.5" stroke-width="1.5"/>'),
    "cloud": lambda s: (f'<path d="M9 25 A6 6 0 0 1 8 13 A8 8 0 0 1 23 11 A7 7 0 0 1 24 25 Z" '
                        f'fill="{s}"/>'),
    "cylinder": lambda s: (f'<path d="M6 8 V24 A10 4 0 0 0 26 24 V8" fill="{s}"/>'
                           f'<ellipse cx="16" cy="8" rx="10" ry="4" fill="{s}" stroke="#ffffff" '
                           'stroke-opacity="0.6" stroke-width="1.5"/>'),
    "funnel": lambda s: f'<path d="M4 5 H28 L19 16 V27 L13 23 V16 Z" fill="{s}"/>',
    "line": lambda s: (f'<path d="M3 27 H29 M3 27 V3" stroke="{s}" stroke-opacity="0.5" stroke-width="2"/>'
                       f'<path d="M5 22 L12 14 L18 19 L28 7" fill="none" stroke="{s}" stroke-width="3.5" '
                       'stroke-linecap="round" stroke-linejoin="round"/>'),
    "bars": lambda s: (f'<rect x="4" y="16" width="6" height="12" fill="{s}"/>'
                       f'<rect x="13" y="6" width="6" height="22" fill="{s}"/>'
                       f'<rect x="22" y="11" width="6" height="17" fill="{s}"/>'),
    "barsh": lambda s: (f'<rect x="4" y="4" width="12" height="6" fill="{s}"/>'
                        f'<rect x="4" y="13" width="22" height="6" fill="{s}"/>'
                        f'<rect x="4" y="22" width="17" height="6" fill="{s}"/>'),
    "hist": lambda s: (f'<path d="M3 28 V20 H8 V12 H13 V5 H19 V10 H24 V18 H29 V28 Z" fill="{s}"/>'),
    "boxplot": lambda s: (f'<path d="M16 3 V9 M16 23 V29 M11 3 H21 M11 29 H21" stroke="{s}" stroke-width="2.5"/>'
                          f'<rect x="7" y="9" width="18" height="14" fill="{s}"/>'
                          '<path d="M7 15 H25" stroke="#ffffff" stroke-width="2"/>'),
    "dots": lambda s: "".join(f'<circle cx="{x}" cy="{y}" r="3" fill="{s}"/>'
                              for x, y in ((7, 24), (12, 15), (17, 20), (21, 9), (26, 13), (10, 8))),
    "laptop": lambda s: (f'<rect x="6" y="7" width="20" height="14" rx="1.5" fill="none" '
                         f'stroke="{s}" stroke-width="3"/><path d="M2 25 H30" stroke="{s}" '
                         'stroke-width="4" stroke-linecap="round"/>'),
    "clock": lambda s: (f'<circle cx="16" cy="16" r="12" fill="none" stroke="{s}" stroke-width="3.5"/>'
                        f'<path d="M16 8 V16 L22 20" fill="none" stroke="{s}" stroke-width="3.5" '
                        'stroke-linecap="round"/>'),
    "calendar": lambda s: (f'<rect x="4" y="6" width="24" height="22" rx="2" fill="none" stroke="{s}" '
                           f'stroke-width="3"/><path d="M4 12 H28 M10 3 V9 M22 3 V9" stroke="{s}" '
                           'stroke-width="3"/>'),
    "link": lambda s: (f'<rect x="3" y="11" width="15" height="10" rx="5" fill="none" stroke="{s}" '
                       f'stroke-width="3.5"/><rect x="14" y="11" width="15" height="10" rx="5" '
                       f'fill="none" stroke="{s}" stroke-width="3.5"/>'),
    "table": lambda s: (f'<rect x="3" y="5" width="26" height="22" fill="none" stroke="{s}" '
                        f'stroke-width="3"/><path d="M3 12 H29 M3 19 H29 M12 5 V27" stroke="{s}" '
                        'stroke-width="2.5"/>'),
}


def body_single(kind, colour, text):
    c = C[colour]
    if kind == "badge":
        return f'<rect x="1" y="1" width="30" height="30" rx="6" fill="{c}"/>' + label(text, "#ffffff")
    if kind == "round":
        return f'<circle cx="16" cy="16" r="15" fill="{c}"/>' + label(text, "#ffffff")
    return SHAPES[kind](c)


def body_pair(kind, text, stroke):
    if kind == "text":
        return label(text, stroke)
    return SHAPES[kind](stroke)


def svg(size, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" '
            f'viewBox="0 0 32 32">{body}</svg>\n')


def images():
    for path, kind, colour, text in SINGLE:
        yield path, svg(size_of(path), body_single(kind, colour, text))
    for light, dark, kind, text in PAIRS:
        yield light, svg(size_of(light), body_pair(kind, text, ON_LIGHT))
        yield dark, svg(size_of(dark), body_pair(kind, text, ON_DARK))


def main(argv):
    names = [p for p, _ in images()]
    if len(names) != len(set(names)):
        sys.exit("draw_glyphs.py: a name is listed twice")
    if argv[1:] == ["--list"]:
        for n in names:
            print(n + ".svg")
        return
    if len(argv) == 3 and argv[1] == "--out":
        for path, text in images():
            target = os.path.join(argv[2], path + ".svg")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
        return
    sys.exit("usage: draw_glyphs.py --list | --out DIR")


if __name__ == "__main__":
    main(sys.argv)
