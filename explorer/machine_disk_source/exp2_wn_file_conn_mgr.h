#pragma once

#include "app/outline_structures/directory_tree.h"
#include "core/data/conn_conf.h"
#include "explorer/source_link_core/exp2_object_storage_conn_mgr.h"

#include <QMetaObject>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

class AppState;
class Exp2ActionButtonsWidgetMgr;
class Exp2CloudPreviewWidgetMgr;
class Exp2SamplingSettingsWidgetMgr;
class Exp2SelectedKeyWidgetMgr;
class Exp2WnFileConnWidget;
class Exp2WorkerNodeMgr;
class WorkerNodeTreeNavWidgetMgr;

// The page of one Cloud Worker's files, bound to that worker for its life: browse the
// worker's file tree, preview through the worker, choose a file or folder to load or to write
// to, open other files in the worker's Jupyter Lab, run scripts, create and delete folders.
// UI thread, except _un_register_events (the teardown task's thread).
class Exp2WnFileConnMgr : public Exp2ObjectStorageConnMgr {
public:
    static inline const QString SELECT_SCRIPT_MSG = QStringLiteral("Please select a script to run");
    static inline const QString NOT_A_SCRIPT_MSG =
        QStringLiteral("You must select a script file ( .sh | .py | .command ) to run");

    // Throws SystemError without a worker and AssertionError when the configuration is not a
    // NodeFileConnConf; nothing is built then.
    Exp2WnFileConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                      QWidget *conn_holder_widget, velmoracore::CloudNodePtr node = nullptr);
    ~Exp2WnFileConnMgr() override;

    std::shared_ptr<velmoracore::NodeFileConnConf> node_conn_conf() const;
    // A separate copy the previews run on.
    std::shared_ptr<velmoracore::NodeFileConnConf> preview_conn_conf;
    AppState &runtime_snapshot;
    std::unique_ptr<Exp2WorkerNodeMgr> wn_mgr;
    std::unique_ptr<WorkerNodeTreeNavWidgetMgr> tree_nav_widget_mgr;
    std::unique_ptr<Exp2CloudPreviewWidgetMgr> preview_widget_mgr;
    std::unique_ptr<Exp2SamplingSettingsWidgetMgr> sampling_settings_widget_mgr;
    std::unique_ptr<Exp2SelectedKeyWidgetMgr> selected_key_widget_mgr;
    std::unique_ptr<Exp2ActionButtonsWidgetMgr> action_buttons_widget_mgr;

    Exp2WnFileConnWidget *page_widget() const;

    // The selected-key box's text, else the worker's home folder; never empty.
    std::optional<QString> get_selected_key() override;
    void create_conn_widget() override;
    void refresh() override;
    void close_selection() override;
    void stop_preview() override;
    void _register_events();
    void _un_register_events() override;
    // The worker selector unsubscribes on the UI thread (it reads its widget).
    void _prepare_teardown() override;
    void _update_conn_conf(const QString &key);
    QString _create_default_selected_path(const VMRDirectoryTreeElement &element) const;
    void _on_nav_element_selected(const VMRDirectoryTreeElement::Ptr &element);
    void _on_nav_element_double_clicked(const VMRDirectoryTreeElement::Ptr &element);
    // A file always; a folder once its children are loaded and it has some.
    static bool _preview_allowed_for(const VMRDirectoryTreeElement &element);
    void _preview_element(const VMRDirectoryTreeElement &element);
    // A typed path's preview, by its listed row when there is one.
    void _preview_typed_key(const QString &key);
    void _on_preview_ready(bool has_df, const std::optional<QString> &key = std::nullopt,
                           std::optional<std::int64_t> sample_rows = std::nullopt,
                           std::optional<std::int64_t> total_rows = std::nullopt,
                           std::optional<std::int64_t> total_size_in_bytes = std::nullopt,
                           bool total_rows_estimated = false);
    void _make_selected_nav_element_visible_on_tree(const QString &key);
    void _on_ok();
    void _on_cancel();
    void on_display() override {}
    void on_new_folder() override;
    void on_nav_tree_item_delete_request() override;
    void on_run_script();
    // Files with an extension that are not data the application loads (CSV, Parquet, Excel)
    // nor worksheets; endings compared in any letter case.
    static bool _can_be_opened_with_notebook(const std::optional<QString> &path);
    // A key to refuse for Load as a folder: one ending in "/", or a folder the tree lists.
    bool _is_folder(const QString &key) const;
    void _on_open_node_file_with_notebook(const QString &path);

protected:
    void _set_up() override;

private:
    // Set on the UI thread before the teardown task starts.
    bool m_torn_down = false;
    QMetaObject::Connection m_selected, m_double_clicked, m_preview_ready, m_ok, m_cancel;
};

} // namespace velmora
