#pragma once

#include "app/tab/fleet_pane_base.h"
#include "core/base/records_fwd.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"

#include <QMutex>
#include <QPointer>

#include <functional>
#include <optional>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QSpacerItem;
class QTreeView;
class QVBoxLayout;

namespace velmora {

class CloudAppManager;

// The Cloud Workers tab: a region box above a tree of the region's Cloud Workers, with the
// Cloud menu and toolbar. The tab only checks the selection and hands every worker command to
// the Cloud Worker manager, which runs the remote work in background tasks.
class CloudTab : public FleetPaneBase {
public:
    // The manager's worker commands the tab calls. They go through this one table so that the
    // commands the manager does not offer yet have a single place to be wired; each entry
    // forwards to the manager operation of the same name.
    struct ManagerCommands {
        std::function<void(const velmoracore::CloudRegionPtr &)> launch_with_dialog;
        std::function<void(const velmoracore::CloudNodePtr &, bool reboot)> start_or_reboot;
        std::function<void(const velmoracore::CloudNodePtr &)> stop_node;
        std::function<void(const velmoracore::CloudNodePtr &)> reset_node;
        std::function<void(const velmoracore::CloudNodePtr &)> terminate_node;
        std::function<void(const velmoracore::CloudNodePtr &)> ssh_node;
        std::function<void(const velmoracore::CloudNodePtr &)> notebook_node;
        std::function<void(const velmoracore::CloudNodePtr &)> mlflow_node;
        std::function<void(const velmoracore::CloudNodePtr &)> get_node_logs;
        std::function<bool()> loading_node_logs;
        std::function<void(const velmoracore::CloudNodePtr &source_node, const velmoracore::CloudNodePtr &target_node)>
            replicate_node;
    };
    // The process-wide table; a null entry reports the command as not available.
    static ManagerCommands &manager_commands();

    CloudTab(int tab_id, const QString &tab_name, TabState state = TabState::UNKNOWN);

    bool open(const std::optional<OpenDict> &open_dict = std::nullopt) override;
    void delete_() override;
    void on_launch() override;
    void on_reset_toolbar_actions() override;
    QStringList get_main_frame_actions_to_hide() override;
    std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> get_tab_name_right_click_actions() override;

    // Region box.
    bool _region_combo_items_are_up_to_date(const QList<velmoracore::CloudRegionPtr> &regions) const;
    void _on_regions_changed();
    velmoracore::CloudRegionPtr last_selected_region();
    void set_last_selected_region(const velmoracore::CloudRegionPtr &region);
    void _refresh_region_list();
    // The width the region list needs to show its widest entry whole.
    static int region_list_width(const QComboBox *box);
    void _on_region_combo_changed();
    velmoracore::CloudRegionPtr selected_region() const;

    // Worker tree.
    void refresh_node_views();
    void _on_cloud_nodes_changed();
    // With no region chosen yet, the first region with a running worker (the local container
    // while the local worker runs) is shown.
    void _show_a_region_with_running_workers();
    void _refresh_nodes_tree_view();
    void _show_or_hide_disk_stats_for_selected_region();
    velmoracore::CloudNodePtr _get_selected_node() const;
    // The padding added to a column whose content is width pixels wide.
    static int column_padding(int width);

    // Commands.
    void _on_start_or_reboot(bool reboot);
    void _on_start();
    void _on_reboot();
    void _on_reset();
    void _on_stop();
    void _on_terminate();
    void _on_reload();
    void _on_node_log();
    void _on_replicate();
    velmoracore::CloudNodePtr _select_target_node_for_replication(const velmoracore::CloudNodePtr &source_node);
    void _on_ssh();
    void _on_notebook();
    void _on_mlflow();

    CloudAppManager *fleet_control = nullptr;
    QMutex _refresh_nodes_tree_view_lock;

    QVBoxLayout *primary_v_layout = nullptr;
    QHBoxLayout *horizontal_layout = nullptr;
    QPointer<QLabel> header_label;
    QSpacerItem *horizontalSpacer = nullptr;
    QPointer<QLabel> region_label;
    QPointer<QComboBox> cloud_region_combo;
    QPointer<QTreeView> nodes_tree_view;

protected:
    void _create_widgets() override;
    void _create_actions() override;

private:
    void _create_ui_elements();
    void _create_event_handlers();
    void _rebuild_tree_once();
    void _apply_disk_columns_visibility();
    // A missing command of the table is reported, not silently dropped.
    bool _command_available(bool available, const QString &command);

    // A rebuild asked for while one runs (a nested event loop) runs once after it.
    bool m_rebuild_again = false;
    // The disk columns' visibility last decided for the selected region.
    bool m_disk_columns_hidden = true;
    // The user picked an entry of the region box ("Please select" included).
    bool m_region_picked = false;
};

} // namespace velmora
