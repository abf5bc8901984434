// The data preparation dialogs as their openers rely on them: one base for all thirteen, the
// class constants, and the parameters an opener may leave out.
#include "worksheet/prep_prompts/about_dialog.h"
#include "worksheet/prep_prompts/activity_log_dialog.h"
#include "worksheet/prep_prompts/code_export_dialog.h"
#include "worksheet/prep_prompts/filter_dialog.h"
#include "worksheet/prep_prompts/flex_edit_dialog.h"
#include "worksheet/prep_prompts/formula_dialog.h"
#include "worksheet/prep_prompts/graph_dialog.h"
#include "worksheet/prep_prompts/join_dialog.h"
#include "worksheet/prep_prompts/pick_unique_value_dialog.h"
#include "worksheet/prep_prompts/quick_pivot_dialog.h"
#include "worksheet/prep_prompts/sort_dialog.h"
#include "worksheet/prep_prompts/time_sample_dialog.h"
#include "worksheet/prep_prompts/xl_prep_dialog.h"

#include "core/base/core_def.h"

#include <QtTest>

#include <type_traits>

using namespace velmora;

// The fold joins one is_base_of_v test per dialog with &&, so a single class that stops deriving
// from VMRDialog turns the whole constant false. An empty list of types would give true.
template <typename... D>
constexpr bool all_dialogs = (std::is_base_of_v<VMRDialog, D> && ...);
// The check runs at compile time and needs complete types, which is why the headers of all these
// dialogs are included. A new dialog is covered once its name is added here.
static_assert(all_dialogs<ActivityLogDialog, PickUniqueValueDialog, FilterDialog, FormulaDialog, GraphDialog, SortDialog,
                          XLPrepDialog, CodeExportDialog, JoinDialog, FlexEditDialog, QuickPivotDialog, AboutDialog,
                          TimeSampleDialog>);
// Openers may leave out the defaulted parameters.
static_assert(std::is_constructible_v<ActivityLogDialog, QWidget *, QString>);
// is_constructible_v looks at argument types alone and runs no constructor, so these lines pin the
// signatures and say nothing about the values of the defaults.
static_assert(std::is_constructible_v<CodeExportDialog, QWidget *, QString>);
static_assert(std::is_constructible_v<JoinDialog, QWidget *, QString, QList<velmoracore::WorksheetManager *>>);
static_assert(std::is_constructible_v<TimeSampleDialog, QWidget *, QStringList, QStringList, QStringList>);
static_assert(std::is_constructible_v<FormulaDialog, QWidget *, velmoracore::DataFrame>);

class TstPrepPromptsClasses : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void constants_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("FilterDialog::SELECT_COLUMN") << FilterDialog::SELECT_COLUMN << "Select column";
        QTest::newRow("FormulaDialog::SELECT_OR_TYPE") << FormulaDialog::SELECT_OR_TYPE << "Select column or type a value";
        QTest::newRow("FormulaDialog::SELECT_OR_TYPE_OPTIONAL")
            << FormulaDialog::SELECT_OR_TYPE_OPTIONAL << "Select column or type a value (optional)";
        // The number comes from the constant instead of being spelled out, so this row follows a
        // change of the limit. Since + binds tighter than <<, the text is joined before it is
        // streamed into the row.
        QTest::newRow("XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR")
            << XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR
            << "Excel doesn't support more than " + QString::number(velmoracore::CoreDef::MAX_EXCEL_ROWS) +
                   " rows in a single sheet. \n\nPlease select a sampling technique and number of rows to export";
        QTest::newRow("CodeExportDialog::JUPYTER") << CodeExportDialog::JUPYTER << "JUPYTER";
        QTest::newRow("CodeExportDialog::PYTHON_LIB") << CodeExportDialog::PYTHON_LIB << "PYTHON_LIB";
        QTest::newRow("CodeExportDialog::AIRFLOW") << CodeExportDialog::AIRFLOW << "AIRFLOW";
        // Joining with a space checks the entries, their count and their order in one string
        // comparison.
        QTest::newRow("CodeExportDialog::SCHEDULE_INTERVALS")
            << CodeExportDialog::SCHEDULE_INTERVALS.join(u' ') << "@once @hourly @daily @weekly @monthly @yearly";
    }

    // Runs once per row of constants_data; the names given to QFETCH must match the column names
    // there.
    void constants()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(value, expected);
    }

    // No title is passed, so the expected one has to come from the dialog itself or its defaults.
    void activity_log_defaults()
    {
        ActivityLogDialog d(nullptr, QStringLiteral("log"));
        QCOMPARE(d.windowTitle(), QStringLiteral("Activity Log"));
    }
};

// The test builds a widget, so it needs the application object that this macro creates before the
// tests run.
QTEST_MAIN(TstPrepPromptsClasses)
#include "tst_prep_prompts_classes.moc"
