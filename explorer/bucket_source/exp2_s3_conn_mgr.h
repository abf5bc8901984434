#pragma once

#include "app/outline_structures/directory_tree.h"
#include "core/data/conn_conf.h"
#include "explorer/source_link_core/exp2_object_storage_conn_mgr.h"

#include <QMetaObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

class CloudTreeNavWidgetMgr;
class Exp2ActionButtonsWidgetMgr;
class Exp2CloudPreviewWidgetMgr;
class Exp2S3ConnWidget;
class Exp2SamplingSettingsWidgetMgr;
class Exp2SelectedKeyWidgetMgr;
class Exp2WorkerNodeMgr;

// The page of an S3 connection. It reads nothing itself: listings and previews go through the
// Cloud Worker picked in the page's selector. Until one is picked the page has no key tree
// and no panes; each pick of another worker replaces the client and the pane managers.
class Exp2S3ConnMgr : public Exp2ObjectStorageConnMgr {
public:
    using ClientFactory = std::function<velmoracore::WebsClientManagerPtr(const velmoracore::CloudNodePtr &)>;

    // Throws AssertionError when the configuration is not an S3ConnConf.
    Exp2S3ConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
                  velmoracore::CloudNodePtr node = nullptr);
    ~Exp2S3ConnMgr() override;

    // A copy the previews run on, made once.
    std::shared_ptr<velmoracore::S3ConnConf> preview_conn_conf;
    std::unique_ptr<Exp2WorkerNodeMgr> wn_mgr;
    std::unique_ptr<CloudTreeNavWidgetMgr> tree_nav_widget_mgr;
    std::unique_ptr<Exp2CloudPreviewWidgetMgr> preview_widget_mgr;
    std::unique_ptr<Exp2SamplingSettingsWidgetMgr> sampling_settings_widget_mgr;
    std::unique_ptr<Exp2SelectedKeyWidgetMgr> selected_key_widget_mgr;
    std::unique_ptr<Exp2ActionButtonsWidgetMgr> action_buttons_widget_mgr;
    // Makes the client of a newly picked worker (tests put a failing one here).
    ClientFactory make_webs_client_mgr;

    std::shared_ptr<velmoracore::S3ConnConf> s3_conn_conf() const;
    Exp2S3ConnWidget *page_widget() const;

    void _create_managers();
    void create_conn_widget() override;
    std::optional<QString> get_selected_key() override;
    void refresh() override;
    void close_selection() override;
    void stop_preview() override;
    void _register_events();
    void _un_register_events() override;
    void _on_worker_node_changed();
    void _update_conn_conf(const QString &key);
    QString _create_default_selected_path(const VMRDirectoryTreeElement &element) const;
    void _on_nav_element_selected(const VMRDirectoryTreeElement::Ptr &element);
    void _on_nav_element_double_clicked(const VMRDirectoryTreeElement::Ptr &element);
    static bool _preview_allowed_for(const VMRDirectoryTreeElement &element);
    void _preview_element(const VMRDirectoryTreeElement &element);
    // A typed key's preview; one ending in "/" is a folder's.
    void _preview_typed_key(const QString &key);
    void _on_preview_ready(bool has_df, const std::optional<QString> &key = std::nullopt,
                           std::optional<std::int64_t> sample_rows = std::nullopt,
                           std::optional<std::int64_t> total_rows = std::nullopt,
                           std::optional<std::int64_t> total_size_in_bytes = std::nullopt,
                           bool total_rows_estimated = false);
    void _make_selected_nav_element_visible_on_tree(const QString &key);
    void _on_ok();
    // A key to refuse for Load as a folder (see the definition).
    bool _is_folder(const QString &key) const;
    void _on_cancel();
    void on_display() override;
    void on_new_folder() override;
    void on_nav_tree_item_delete_request() override;

protected:
    void _set_up() override;

private:
    // The page's own handlers (not the selector's subscriptions, which outlive a switch).
    void _un_register_page_events();

    QMetaObject::Connection m_worker_changed, m_selected, m_double_clicked, m_ok, m_cancel, m_preview_ready;
};

} // namespace velmora
