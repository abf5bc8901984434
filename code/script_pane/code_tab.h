#pragma once

#include "app/bounded_text/whole_text_view.h"
#include "app/tab/script_pane_base.h"
#include "core/data/code/snippet_helper.h"
#include "core/data/data_frame.h"
#include "core/data/eng_conf.h"

#include <QFont>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTableView;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace velmora {

class CloudAppManager;
class GptThread;
class TestCodeThread;
class ValueEdit;
class VMRCodeTextEdit;
class VMRSQLTextEdit;
class VMRTM;
class VMRThread;
class WSTab;

// A tab opened for one worksheet tab in which the user writes a Python function over its data
// frame or an SQL query on its data (or asks the AI code service for either), tests it on a
// sample in the application or on the worksheet's Cloud Worker, and applies it as one step.
// Made only through make_tab; UI thread only, but for the bodies of its two tasks.
class CodeTab : public ScriptPaneBase {
public:
    static inline const QString RUN_LOCAL = QStringLiteral("Local (Pandas)");
    static inline const QString RUN_ON_NODE = QStringLiteral("Cloud Worker");
    static inline const QString GPT_PYTHON = QStringLiteral("Python");
    static inline const QString GPT_SQL = QStringLiteral("SQL");
    static inline const QString ACTION_CANCEL = QStringLiteral("cancel");

    ~CodeTab() override;

    // --- the tab interface
    bool open(const std::optional<OpenDict> &open_dict = std::nullopt) override;
    QIcon icon() const override;
    bool has_changes() override;
    QStringList get_main_frame_actions_to_hide() override { return main_frame_actions_to_hide(); }
    static QStringList main_frame_actions_to_hide();
    bool is_sql() const override { return _is_sql; }
    void clear_grid_feed() override;
    void delete_() override;

    // --- modes
    void _switch_mode(const QString &mode, bool gpt_prefer_sql = false);
    QString _get_sql_table_name() const;
    void _update_widget_visibility();
    bool advanced_options_on() const;
    void _on_advanced_button();
    std::optional<QString> _get_sample_data(bool add_columns = true, bool add_sample_rows = true) const;
    std::optional<QString> _get_user_query();
    void _switch_gpt_engine(const QString &new_gpt_engine);
    bool _check_for_node();
    void _on_gpt_engine_changed();

    // --- the result table and the console
    void update_grid_feed(const velmoracore::DataFrame &new_df, bool python_code_executed = false);
    void refresh_model_view();
    QString get_first_numeric_column() const;
    QString get_first_few_columns_for_sql() const;
    bool has_col_with_space() const;
    void _show_no_method_found_err();
    void add_to_console_text(const QString &message, bool newest_at_top = true, bool also_show_in_status_bar = false,
                             bool exc_info = false);
    void refresh_grid_feed(TestCodeThread *test_code_thread = nullptr, bool use_last_test_result = true);
    void _on_table_double_clicked(int item);

    // --- testing, applying, closing
    bool _node_active_check();
    void _set_yourself_and_parent_enabled(bool enabled);
    void _on_test_toolbar();
    void _on_test_code(bool apply_after_finish = false);
    void _on_test_code_finished(TestCodeThread *test_code_thread);
    void _on_apply_toolbar();
    void _on_apply_code();
    void _on_cancel();
    bool run_on_node() const;
    bool node_available() const;
    QString current_code() const;

    // --- AI code generation
    void _on_exec_gpt(bool apply_after_finish = false);
    void _on_gpt_get_code_finished(GptThread *gpt_thread);
    static QString _get_gpt_final_func(const QString &gpt_query, const QString &code);
    static QString basic_gpt_clean(const QString &code);
    QString prepare_gpt_sql(const QString &gpt_query, const QString &code);
    static QString prepare_gpt_python(const QString &gpt_query, const QString &code);

    // --- snippets
    std::optional<velmoracore::SnippetMeta> _validate_snippet();
    void _on_save_as_snippet();

    // The parent worksheet tab, or null once it has gone.
    WSTab *parent_sheet_pane() const;
    // The parent's tab was replaced by another over the same data (uploaded to a Cloud Worker):
    // this tab works on that one from now on, on its worker and engine.
    void follow_parent(WSTab *replacement);
    // True while a test or an AI request of this tab runs.
    bool task_running() const { return !m_running_task.isNull(); }

    // --- state
    std::weak_ptr<Tab> parent_sheet_pane_ref;
    CloudAppManager *fleet_control = nullptr;
    QString mode;
    bool is_python = false;
    bool is_gpt = false;
    std::unique_ptr<VMRTM> grid_feed;
    std::optional<QString> sample_code;
    std::optional<QString> last_saved_snippet_location;
    std::optional<velmoracore::VMREng> node_engine_type;
    bool cloud_only = false;
    QString gpt_last_user_query;
    QString gpt_generated_python_code;
    QString gpt_generated_sql_code;
    QString sql_table_name;
    QString gpt_err_icon_resource;
    QString comment_text = QStringLiteral("#");
    QString code_err_icon_resource = QStringLiteral(":/rc/img/toolbar/python.png");

    // Test seam: the save-file dialog (null: Qt's own); answers the chosen path or empty text.
    std::function<QString(const QString &caption, const QString &start_path, const QString &filter)>
        save_file_chooser;

    // --- the page (children of tab_widget)
    QVBoxLayout *vertical_layout = nullptr;
    QSplitter *splitter = nullptr;
    QTableView *code_result_table_view = nullptr;
    QFont code_result_table_view_font;
    ValueEdit *gpt_text_edit = nullptr;
    QToolButton *advanced_button = nullptr;
    VMRSQLTextEdit *code_sql_text_edit = nullptr;
    VMRCodeTextEdit *code_python_text_edit = nullptr;
    QWidget *test_code_group_widget = nullptr;
    QHBoxLayout *test_code_group_h_layout = nullptr;
    QLabel *gpt_engine_label = nullptr;
    QComboBox *gpt_engine_combo = nullptr;
    QLabel *test_label = nullptr;
    QComboBox *sampling_combo = nullptr;
    QLineEdit *sample_size_edit = nullptr;
    QLabel *rows_label = nullptr;
    QComboBox *engine_combo = nullptr;
    QPushButton *test_code_button = nullptr;
    QPushButton *apply_code_button = nullptr;
    QPushButton *cancel_button = nullptr;
    // A line of output or an error may hold a long value of the data: a start of it is laid out.
    WholeTextView *console_text_edit = nullptr;

protected:
    template <typename T, typename... Args>
    friend std::shared_ptr<T> velmora::make_tab(Args &&...args);

    CodeTab(int tab_id, const QString &tab_name, WSTab *parent_sheet_pane, const QString &mode = QStringLiteral("python"),
            const std::optional<QString> &initial_code_block = std::nullopt, TabState state = TabState::UNKNOWN,
            const QString &tool_tip = QString());

    void _create_widgets() override;
    void _create_actions() override;

private:
    void _after_base_constructed();
    void _start_task(VMRThread *task, std::function<void(VMRThread *)> on_finished);
    void _task_ended();
    // Stops the running task, if any, and hands it over to be freed when it ends.
    void _release_running_task();
    // Holds or lets go of the parent worksheet; two code tabs of one worksheet share the hold.
    void _lock_parent(bool lock);
    velmoracore::DataFrame _parent_df() const;
    // Shows the tab and asks the tab manager to close it (a cancel that waited for its task).
    void _close_self();

    bool _is_sql = false;
    int m_parent_tab_id = -1;
    bool m_holds_parent = false;
    bool m_close_after_task = false;
    QPointer<VMRThread> m_running_task;
    // The prompts the AI mode's editors open with (has_changes compares against them).
    QString m_gpt_python_prompt;
    QString m_gpt_sql_prompt;
};

} // namespace velmora
