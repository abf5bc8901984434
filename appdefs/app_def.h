#pragma once

#include <QString>
#include <QStringList>

#include <atomic>

namespace velmora {

// The application's shared constants.
struct AppDef {
    // application
    static QString APP_VERSION();
    static QString BUILD_DATE(); // "_unknown_build_date_" when the build records none
    static inline std::atomic<bool> TRACE_MEMORY{false};

    // limits
    // A Cloud Worker with fewer free worksheet processes than this is reported as low on capacity.
    static constexpr int WARN_IF_NODE_HAS_LESS_WORKERS_THAN = 2;
    // Every proposed Cloud Worker name begins with this; a number follows.
    static inline const QString CLOUD_INSTANCE_DEFAULT_NAME_PREFIX = QStringLiteral("worker-");
    static constexpr int MAX_OPEN_WS = 30;
    static constexpr int MAX_UNIQUE_VALUES_TO_GET = 1000;
    static constexpr int ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN = 20;
    static constexpr qint64 COPY_ROWS_ASK_IF_BIGGER = 100000;
    // A model build trains on at most this many rows unless the user asks for more.
    static constexpr qint64 RECOMMENDED_TRAINING_SIZE = 100000;
    static constexpr qint64 RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL = 100;
    // The rows a spreadsheet round trip proposes to export from a larger worksheet (below the
    // one-sheet limit CoreDef::MAX_EXCEL_ROWS).
    static constexpr qint64 EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT = 10000;
    // The most rows the save dialog proposes to keep in a saved worksheet.
    static constexpr qint64 MAX_RECOMMENDED_ROWS_TO_SAVE = 1000000;
    static constexpr qint64 APP_LOG_TO_VIEW_MAX_BYTES = 2 * 1024 * 1024;

    // timing
    // Seconds a worksheet load may take before the tab shows its busy notice (tests shorten it).
    static inline std::atomic<double> SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC{2.0};
    // Pause between worksheet state requests while the Cloud Worker is busy (tests shorten it).
    static inline std::atomic<int> SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC{1000};
    // Seconds between the status checks of a model build (tests set 0).
    static inline std::atomic<int> CHECK_IF_MODEL_COMPLETED_SEC{10};
    // Refresh of the model build status dialog (tests shorten it).
    static inline std::atomic<int> MODEL_DETAILS_DIALOG_REFRESH_INTERVAL_MSEC{1000};
    static constexpr int STATUS_DISPLAY_LETTER_PER_MSEC = 60;
    static constexpr int STATUS_DISPLAY_MAX_TIMEOUT_MSEC = 10000;
    static constexpr int CHECK_NEW_NODE_VERSION_DAYS = 7;
    // Seconds a code tab's test may run in the application before it is stopped (tests shorten it).
    static inline std::atomic<double> CODE_TEST_TIME_LIMIT_SEC{300.0};
    static constexpr int ASK_TO_SHOW_TUTORIALS_IN_DAYS = 30;
    // Whole seconds between two checks for a finished data profile (tests shorten it).
    static inline std::atomic<int> SLEEP_TO_RECHECK_PROFILE{5};

    // sizes
    static constexpr int MAIN_WIN_DEF_WIDTH = 1400;
    static constexpr int MAIN_WIN_DEF_HEIGHT = 900;

    // mini histogram of the worksheet toolbar (pixels; tool-tip time in milliseconds)
    static constexpr int M_HIST_MAX_WIDTH = 220;
    static constexpr int M_HIST_MIN_WIDTH = 90;
    static constexpr int M_HIST_MIN_MAX_HEIGHT = 44;
    static constexpr int M_HIST_WITH_LABELS_MAX_WIDTH = 420;
    static constexpr int M_HIST_TOOL_TIP_DURATION = 5000;

    // worksheet grid and page
    static constexpr int TBL_VIEW_FONT_SIZE_INCREMENT = 1;        // points added to the grid font
    static constexpr int TBL_VIEW_VERTICAL_HEADER_INCREMENT = 10; // row height = font points + this (pixels)
    // Rows above and below the top row in view that a selected column's highlight covers.
    static constexpr int ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK = 100;
    static constexpr double SHEET_PANE_LEFT_SECTION_SCREEN_PERCENT = 0.78; // grid's share of the screen width

    // Cloud Workers tab: columns get this share of their content width as padding, at most the maximum (pixels).
    static constexpr int FLEET_PANE_COLUMN_PADDING_PERCENT = 10;
    static constexpr int FLEET_PANE_COLUMN_MAX_PADDING = 30;

    // names and ids
    static constexpr int TAB_ID_EXPLORE = 0;
    static constexpr int TAB_ID_CLOUD = 1;
    static inline const QString TAB_WIDGET_NAME_PREFIX = QStringLiteral("vmrtab_");
    static inline const QString HELP_TAB_NAME = QStringLiteral("Help");
    static inline const QString TUTORIAL_TAB_NAME = QStringLiteral("Tutorial");
    // The ready-made SQL column list of a code tab: at most this many columns, this many a line.
    static constexpr int SQL_DEFAULT_MAX_COLS_TO_ADD = 20;
    static constexpr int SQL_DEFAULT_COLS_PER_LINE = 5;
    static inline const QString FORMULA_MISSING_PARAM_PLACEHOLDER = QStringLiteral("<?>");
    // The formula builder: a generated new-column name keeps at most this many characters; a
    // test of a function, a formula or a user-defined function on one row ends after this many
    // seconds (an endless loop in a user's function must not hold the dialog's runs).
    static constexpr int MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME = 40;
    static constexpr double UDF_TEST_TIME_LIMIT_SEC = 10.0;
    static inline const QString GRAPH_PLOT = QStringLiteral("plot");
    static inline const QString GRAPH_HIST = QStringLiteral("hist");
    static inline const QString GRAPH_BOXPLOT = QStringLiteral("boxplot");
    static inline const QString GRAPH_BAR = QStringLiteral("bar");
    static inline const QString GRAPH_BARH = QStringLiteral("barh");
    static inline const QString GRAPH_SCATTER = QStringLiteral("scatter");
    // graph tabs: figure size (pixels), the line length past which a layer is thinned for
    // display, the opacity of every layer after the first, a histogram bar's share of its bin,
    // and where the scatter size and colour legends sit
    static constexpr int GRAPH_FIG_SIZE_WIDTH = 1000;
    static constexpr int GRAPH_FIG_SIZE_HEIGHT = 620;
    static constexpr int GRAPH_PATH_CHUNK_SIZE = 10000;
    static constexpr double GRAPH_MULTI_LAYER_ALPHA = 0.7;
    static constexpr double GRAPH_HIST_R_WIDTH = 0.9;
    static inline const QString GRAPH_SCATTER_SIZE_LOC = QStringLiteral("upper right");
    static inline const QString GRAPH_SCATTER_COLOR_LOC = QStringLiteral("lower right");
    // The documentation page (under the docs site) listing the drawing options a graph layer
    // takes as "feature=value" lines.
    static inline const QString GRAPH_FEATURES_DOCS_PATH = QStringLiteral("graphs/layer-features/");

    // paths (under the user's working folder, computed from HOME on each call)
    static QString SYSTEM_SNIPPET_PATH();
    static QString USER_SNIPPET_PATH();
    // The code a new snippet starts from: a file shipped beside the system snippets' categories.
    static QString NEW_SNIPPET_TEMPLATE_PATH();
};

} // namespace velmora
