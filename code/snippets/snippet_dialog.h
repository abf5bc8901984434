#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "app/job_coordination/thread_manager.h"
#include "appdefs/app_def.h"
#include "code/snippets/snippet_param_container.h"
#include "code/snippets/snippet_tree.h"
#include "core/data/data_frame.h"
#include "core/data/step.h"
#include "forms/fragment_library_form/fragment_library_form.h"

#include <QFont>
#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

class QPlainTextEdit;

namespace velmora {

class SheetPaneBase;
class TestSnippetThread;
class VMRPythonHighlighter;
class VMRTM;

// The snippet library of a worksheet: the system and user snippets as a searchable category
// tree, the chosen snippet's details, one typed row per parameter and its code; a test on a
// sample of the worksheet's rows; Customize and New into a Python code tab; and, on OK, the
// chosen snippet as one run-snippet step for the worksheet to run.
class SnippetDialog : public VMRDialog {
    Q_OBJECT
public:
    static constexpr int MAX_SNIPPET_PARAM_LABEL_WIDTH = 300;
    static constexpr int SCROLL_DELAY_MS = 100;

    SnippetDialog(QWidget *parent, SheetPaneBase *parent_sheet_pane);
    ~SnippetDialog() override;

    Ui_SnippetsDialog ui;
    SheetPaneBase *parent_sheet_pane = nullptr;
    // The worksheet's frame when the dialog opened (shared, never written).
    velmoracore::DataFrame df;
    std::vector<SnippetTreeElement::Ptr> snippet_tree_elements;
    // Over the whole catalogue, never shown: every search runs on it.
    SnippetTreeModel *snippet_tree_original_model = nullptr;
    SnippetTreeElement::Ptr selected_snippet;
    std::vector<std::unique_ptr<SnippetParamContainer>> snippet_param_container_list;
    VMRTM *grid_feed = nullptr;
    const QString snippet_err_icon_resource = QStringLiteral(":/rc/img/toolbar/snippets.png");
    bool displaying_tree_subset = false;
    ThreadManager thread_manager;
    // Seconds a snippet test may run.
    double test_time_limit_s = AppDef::UDF_TEST_TIME_LIMIT_SEC;
    QFont test_table_view_font;
    // Owned by code_edit's document.
    VMRPythonHighlighter *highlighter = nullptr;

    using SnippetTuples = QList<QPair<QString, QList<velmoracore::SnippetMeta>>>;
    static std::vector<SnippetTreeElement::Ptr> _generate_snippet_tree_elements_from_tuple(
        const SnippetTuples &snippet_tuple_list);
    std::vector<SnippetTreeElement::Ptr> _generate_snippet_elements();
    void _initial_view();
    void _connect_events();
    // None while no snippet is chosen.
    std::optional<QString> get_snippet_sharing_friendly_path() const;
    std::optional<QString> get_snippet_code() const;
    // Parameter name to value, in the snippet's order; none while no snippet is chosen.
    std::optional<velmoracore::StepTableEntries> get_snippet_params();
    void bind_snippets_tree(const std::vector<SnippetTreeElement::Ptr> &elements);
    void _resize_columns_to_navigate_tree_view_contents();
    // Gives the shown details pane the height its rows need (bounded), from the tree's share.
    void _fit_details_pane();
    void _populate_code_edit();
    void _prepare_snippet_details();
    void _make_tree_item_visible(const QModelIndex &index);
    void set_ok_button_enabled(bool enabled);
    void _on_tree_view_item_click(const QModelIndex &index);
    void _on_tree_view_expand();
    QStringList _get_mandatory_params_with_missing_values();
    void _on_ok();
    void _on_cancel();
    bool view_code_on() const;
    void _on_view_code_button();
    void refresh_model_view();
    void update_grid_feed(const velmoracore::DataFrame &new_df);
    void _on_test();
    void _on_test_snippet_finished(TestSnippetThread *test_snippet_thread);
    void _on_test_back_button();
    // A run-snippet step of the chosen snippet; none while none is chosen.
    std::optional<velmoracore::Step> get_current_snippet_as_step();
    void _on_customize_snippet();
    void _on_new_snippet();
    void _on_search_text_changed();
    std::vector<SnippetTreeElement::Ptr> _search_snippets(const QString &search_text);

    // The shown tree's model (a child of the tree view, replaced at every binding).
    SnippetTreeModel *shown_model() const;
    // The details text of a snippet: its name, descriptions, markup escaped.
    static QString details_text(const velmoracore::SnippetMeta &meta);

    // Closing the dialog stops its test.
    void done(int result) override;

private:
    // Stops the running test, which is freed when it ends.
    void _stop_test();
    QPointer<TestSnippetThread> m_test_task;
};

} // namespace velmora
