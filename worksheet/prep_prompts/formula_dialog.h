#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "app/job_coordination/thread_manager.h"
#include "appdefs/app_def.h"
#include "appdefs/number_format_util.h"
#include "core/data/data_frame.h"
#include "core/data/data_prep_c.h"
#include "forms/expression_form/expression_form.h"

#include <QList>
#include <QPointer>
#include <QSizePolicy>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>
#include <tuple>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QTreeWidgetItem;

namespace velmora {

class FormulaEvalThread;
class VMRCodeTextEdit;
class VMRHighlighter;

// The formula builder over a worksheet's frame: a catalogue of the built-in and user-defined
// functions (by category, with a fuzzy search), one typed row per parameter of the chosen
// function, the call inserted into the final formula with a generated column name, tests of
// the call and of the whole formula on any row, and the editor of user-defined functions.
// After exec() accepted, the worksheet reads ui.newColumnNameLineEdit, get_formula_text() and
// arr_used_udf. Every evaluation runs as a background task; only the newest outcome is shown.
class FormulaDialog : public VMRDialog {
    Q_OBJECT
public:
    // The call builder's part of the room it shares with the catalogue.
    static constexpr int CALL_BUILDER_SHARE_PERCENT = 55;
    // What of a call under test its result label shows, in clusters.
    static constexpr int UNDER_TEST_CLUSTERS = 60;
    // The rows OK tries a formula on before the builder closes.
    static constexpr int FORMULA_CHECK_ROWS = 100;
    static inline const QString SELECT_OR_TYPE = QStringLiteral("Select column or type a value");
    static inline const QString SELECT_OR_TYPE_OPTIONAL = QStringLiteral("Select column or type a value (optional)");
    // The source "Add UDF" starts from.
    static const QString UDF_TEMPLATE;
    // The text of the test result label before the first test run.
    static const QString UDF_TYPED_HINT;

    FormulaDialog(QWidget *parent, const velmoracore::DataFrame &df);
    ~FormulaDialog() override;

    Ui_ExpressionForm ui;
    // A shared copy: the tasks read it, nothing writes it.
    velmoracore::DataFrame df;
    velmoracore::DataPrepC dpc;
    QList<QLabel *> arr_param_label;
    QList<QSizePolicy> arr_param_label_size_policy;
    QList<QComboBox *> arr_param_combo;
    QList<QLabel *> arr_param_test_label;
    std::optional<velmoracore::VMRFunction> current_vmr_function;
    // The source of every user-defined function the formula calls, in order, repeats included.
    QStringList arr_used_udf;
    NumberFormatUtil vmr_number_format_util;
    int fn_param_grid_last_processed_param_id = -1;
    int fn_param_grid_total_dynamic_param_shown = 0;
    QStringList arr_column;
    qint64 row_count = 0;
    bool new_column_name_edited_by_user = false;
    QSizePolicy h_pref_v_fixed_size_policy;
    VMRCodeTextEdit *udf_code_text_edit = nullptr;
    QHBoxLayout *code_box_layout = nullptr;
    bool edit_udf_mode = false;

    // The six category rows of the last fill, and the names of its function rows in order.
    QTreeWidgetItem *cat_math_tree_item = nullptr;
    QTreeWidgetItem *cat_text_tree_item = nullptr;
    QTreeWidgetItem *cat_statistics_tree_item = nullptr;
    QTreeWidgetItem *cat_datetime_tree_item = nullptr;
    QTreeWidgetItem *cat_logic_tree_item = nullptr;
    QTreeWidgetItem *cat_udf_tree_item = nullptr;
    QStringList arr_function_name;
    QPointer<VMRHighlighter> highlighter;

    ThreadManager thread_manager;
    // How long typing in a parameter row, the formula or a row field pauses before a test runs.
    int live_test_delay_msec = 300;
    double udf_time_limit_s = AppDef::UDF_TEST_TIME_LIMIT_SEC;
    // Relevance of a catalogue text to a search, from 0 to 1 (tests give their own).
    std::function<double(const QString &search, const QString &text)> relevance;

    // The final formula without surrounding blanks and without line breaks.
    QString get_formula_text() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct BuiltCall {
        QString function_code;
        bool all_required_params_entered = false;
        QString potential_formula_name;
    };

    void _populate_function_tree();
    void _on_function_selection_changed();
    static QString _get_function_details(const velmoracore::VMRFunction &vmr_function);
    void _on_formula_help();
    void _clear_call_builder();
    std::pair<int, int> _find_closest_match_in_function_tree(const QString &search_text);
    void _on_search_text_changed();

    void _populate_add_function_grid();
    void _add_param_to_function_grid();
    void _add_function_grid_bottom_widgets();
    void _on_param_combo_changed(QComboBox *param_combo_box, const QString &text = {});
    QString _check_df_param_type(const QString &param_name, const velmoracore::Column &column,
                                 const QString &expected_type);
    QString _check_typed_param_type(const QString &param_name, const QString &typed_text,
                                    const QString &expected_type);
    static QString _type_warning(const QString &param_name, const QString &expected, const QString &provided);

    BuiltCall _build_function() const;
    // Whether a value typed into a row of that type goes into the call as it was typed.
    static bool _reads_as_expression(const QString &typed, const QString &param_type);
    void _on_add_function();

    QString _get_val_formatted(const QVariant &value) const;
    // The row a test field names, or the failure text ("Kind: message") for one outside the frame.
    std::optional<int> _row_of(const QLineEdit *field, QString *failure) const;
    void _test_function();
    void _run_function_test();
    void _on_test_function_checkbox_clicked();
    void _on_test_function_row_no_edited();
    void _on_prev_row_for_test_func_clicked();
    void _on_next_row_for_test_func_clicked();

    void _test_formula();
    void _run_formula_test();
    void _on_test_formula_checkbox_clicked();
    void _on_test_formula_row_no_edited();
    void _on_prev_row_for_test_formula_clicked();
    void _on_next_row_for_test_formula_clicked();
    void _on_final_formula_text_changed();
    void _on_new_column_name_edited();
    void _add_used_udf_to_list(const QString &formula_text);
    void _on_cancel();
    void _on_ok();

    void _toggle_udf_editing_mode(bool udf_components_visible);
    void _on_add_udf();
    void _on_edit_udf();
    void _on_ignore_udf();
    void _on_run_udf();
    void _highlight_error(const QString &udf_code, const QString &err_details);
    void _on_register_or_update_udf();
    void _finish_register(const QString &udf_code);
    void _on_delete_udf();

    // Starts a task in place of the one of its slot (asked to stop; its outcome is dropped).
    void _start_task(QPointer<FormulaEvalThread> &slot, FormulaEvalThread *task,
                     std::function<void(FormulaEvalThread *)> on_done);
    static void _step_row(QLineEdit *field, qint64 row_count, int delta);
    // Gives the call builder the height its details and rows need, within the dialog's size.
    void _fit_height();
    // Keeps the wrapped function details whole at the label's width.
    void _fit_description();

    QPointer<QScrollArea> m_call_builder_area;
    QPointer<QWidget> m_add_bar;
    QTimer m_function_test_timer;
    QTimer m_formula_test_timer;
    QPointer<FormulaEvalThread> m_function_task;
    QPointer<FormulaEvalThread> m_formula_task;
    QPointer<FormulaEvalThread> m_udf_task;
    // The stored name of the function opened by Edit UDF.
    QString m_edit_udf_name;

    friend class TstFormulaDialog;
};

} // namespace velmora
