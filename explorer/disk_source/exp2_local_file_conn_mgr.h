#pragma once

#include "app/outline_structures/directory_tree.h"
#include "core/data/conn_conf.h"
#include "explorer/source_link_core/exp2_object_storage_conn_mgr.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

class Exp2ActionButtonsWidgetMgr;
class Exp2LocalFileConnWidget;
class Exp2LocalFilePreviewWidgetMgr;
class Exp2SamplingSettingsWidgetMgr;
class Exp2SelectedKeyWidgetMgr;
class LocalFileTreeNavWidgetMgr;

// The page of the local machine's files: browse the disk, preview a file, choose a file or
// folder. Needs no Cloud Worker; the preview reads its file on a background thread.
class Exp2LocalFileConnMgr : public Exp2ObjectStorageConnMgr {
public:
    // Throws AssertionError when the configuration is not a LocalFileConnConf.
    Exp2LocalFileConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                         QWidget *conn_holder_widget, velmoracore::CloudNodePtr node = nullptr);
    ~Exp2LocalFileConnMgr() override;

    std::shared_ptr<velmoracore::LocalFileConnConf> local_conn_conf() const;
    // A separate copy the previews run on.
    std::shared_ptr<velmoracore::LocalFileConnConf> preview_conn_conf;
    std::unique_ptr<LocalFileTreeNavWidgetMgr> tree_nav_widget_mgr;
    std::unique_ptr<Exp2LocalFilePreviewWidgetMgr> preview_widget_mgr;
    std::unique_ptr<Exp2SamplingSettingsWidgetMgr> sampling_settings_widget_mgr;
    std::unique_ptr<Exp2SelectedKeyWidgetMgr> selected_key_widget_mgr;
    std::unique_ptr<Exp2ActionButtonsWidgetMgr> action_buttons_widget_mgr;

    Exp2LocalFileConnWidget *page_widget() const;

    void create_conn_widget() override;
    std::optional<QString> get_selected_key() override;
    void refresh() override;
    void close_selection() override;
    void stop_preview() override;
    void _register_events();
    void _un_register_events() override;
    void _update_conn_conf(const QString &key);
    QString _create_default_selected_path(const VMRDirectoryTreeElement &element) const;
    void _on_nav_element_selected(const VMRDirectoryTreeElement::Ptr &element);
    void _on_nav_element_double_clicked(const VMRDirectoryTreeElement::Ptr &element);
    // Hands the file to the desktop; a failure is told, with what to do instead.
    void _try_opening_other_file_type(const QString &path);
    // Load of a file: true when the application loads it; else it is refused with its reason
    // or handed to the desktop, and false.
    bool _loads_here(const QString &path);
    static QString could_not_open_text(const QString &path);
    static bool _preview_allowed_for(const QString &key, bool is_folder);
    void _on_preview_ready(bool has_df, const std::optional<QString> &key = std::nullopt,
                           std::optional<std::int64_t> sample_rows = std::nullopt,
                           std::optional<std::int64_t> total_rows = std::nullopt,
                           std::optional<std::int64_t> total_size_in_bytes = std::nullopt,
                           bool total_rows_estimated = false);
    void _on_preview_failed();
    void _make_selected_nav_element_visible_on_tree(const QString &key);
    // A typed path's preview: a file this page previews, else none.
    void _preview_typed_key(const QString &key);
    void _on_ok();
    void _on_cancel();
    void on_display() override {}
    void on_new_folder() override;
    void on_nav_tree_item_delete_request() override;

protected:
    void _set_up() override;

private:
    QMetaObject::Connection m_selected, m_double_clicked, m_preview_ready, m_preview_failed, m_ok, m_cancel;
};

} // namespace velmora
