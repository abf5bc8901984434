#include "cloud/fleet_pane/cloud_tab.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/eliding_header_view.h"
#include "app/glyph_library/icon_manager.h"
#include "app/outline_structures/cloud_node_tree.h"
#include "app/preferences_store/app_conf.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/timed_lock.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include <cmath>

namespace velmora {

using velmoracore::CloudNodePtr;
using velmoracore::CloudRegionPtr;

namespace {

// The manager's operations; the manager is looked up at call time, as it may be made later.
CloudTab::ManagerCommands manager_operations()
{
    auto mgr = [] { return &CloudAppManagerFactory::get_singleton(); };
    CloudTab::ManagerCommands c;
    c.launch_with_dialog = [mgr](const CloudRegionPtr &region) { mgr()->launch_with_dialog(region); };
    c.start_or_reboot = [mgr](const CloudNodePtr &node, bool reboot) { mgr()->start_or_reboot(node, reboot); };
    c.stop_node = [mgr](const CloudNodePtr &node) { mgr()->stop_node(node); };
    c.reset_node = [mgr](const CloudNodePtr &node) { mgr()->reset_node(node); };
    c.terminate_node = [mgr](const CloudNodePtr &node) { mgr()->terminate_node(node); };
    c.ssh_node = [mgr](const CloudNodePtr &node) { mgr()->ssh_node(node); };
    c.notebook_node = [mgr](const CloudNodePtr &node) { mgr()->notebook_node(node); };
    c.mlflow_node = [mgr](const CloudNodePtr &node) { mgr()->mlflow_node(node); };
    c.get_node_logs = [mgr](const CloudNodePtr &node) { mgr()->get_node_logs(node); };
    c.loading_node_logs = [mgr] { return mgr()->loading_node_logs; };
    c.replicate_node = [mgr](const CloudNodePtr &source_node, const CloudNodePtr &target_node) {
        mgr()->replicate_node(source_node, target_node);
    };
    return c;
}

} // namespace

CloudTab::ManagerCommands &CloudTab::manager_commands()
{
    static ManagerCommands commands = manager_operations();
    return commands;
}

CloudTab::CloudTab(int tab_id, const QString &tab_name, TabState state)
    : FleetPaneBase(tab_id, tab_name, QString(), state), fleet_control(&CloudAppManagerFactory::get_singleton())
{
}

bool CloudTab::open(const std::optional<OpenDict> &)
{
    _create_event_handlers();
    _refresh_region_list();
    _show_a_region_with_running_workers();
    _on_reload();
    return true;
}

void CloudTab::_show_a_region_with_running_workers()
{
    if (m_region_picked || !cloud_region_combo || selected_region())
        return;
    CloudRegionPtr found;
    for (const auto &region : fleet_control->get_region_list()) {
        const auto list = fleet_control->get_node_list(region);
        const bool running = list && std::any_of(list->begin(), list->end(), [](const CloudNodePtr &n) {
            return n && n->state == velmoracore::NodeState::RUNNING;
        });
        // The local worker's list may not be known yet: the worker itself tells.
        if (running || (region->is_local_container() && velmoracore::cloud_manager_glbl().local_worker_running())) {
            found = region;
            break;
        }
    }
    const int index = found ? cloud_region_combo->findData(found->hash_key()) : -1;
    if (index > 0)
        cloud_region_combo->setCurrentIndex(index); // its handler lists the region's workers
}

void CloudTab::delete_() { Tab::delete_(); }

void CloudTab::_create_event_handlers()
{
    QObject::connect(cloud_region_combo, &QComboBox::currentIndexChanged, context(), [this](int) { _on_region_combo_changed(); });
    QObject::connect(cloud_region_combo, &QComboBox::activated, context(), [this](int) { m_region_picked = true; });
    fleet_control->events->connect_regions_changed(context(), [this] { _on_regions_changed(); });
    fleet_control->events->connect_cloud_nodes_changed(context(), [this](const CloudRegionPtr &) { _on_cloud_nodes_changed(); });
}

QStringList CloudTab::get_main_frame_actions_to_hide()
{
    return {QStringLiteral("copy"),   QStringLiteral("save"),        QStringLiteral("save_as"),    QStringLiteral("save_toolbar"),
            QStringLiteral("rename"), QStringLiteral("export_data"), QStringLiteral("apply_steps")};
}

// --- widgets

void CloudTab::_create_widgets()
{
    _create_ui_elements();
    tab_widget->setLayout(primary_v_layout);
}

void CloudTab::_create_ui_elements()
{
    primary_v_layout = new QVBoxLayout(tab_widget);
    primary_v_layout->setObjectName(QStringLiteral("primary_v_layout"));
    horizontal_layout = new QHBoxLayout();
    horizontal_layout->setObjectName(QStringLiteral("horizontal_layout"));

    header_label = new QLabel(tab_widget);
    header_label->setObjectName(QStringLiteral("header_label"));
    header_label->setEnabled(true);
    change_font_size(header_label, FontChange{.increment_size = 2});
    header_label->setText(QStringLiteral("Velmora AI Cloud Workers"));

    QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed.setHorizontalStretch(0);
    fixed.setVerticalStretch(0);

    horizontal_layout->addWidget(header_label);
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontal_layout->addItem(horizontalSpacer);

    region_label = new QLabel(tab_widget);
    region_label->setObjectName(QStringLiteral("region_label"));
    region_label->setText(QStringLiteral("Cloud Region"));
    horizontal_layout->addWidget(region_label);

    cloud_region_combo = new QComboBox(tab_widget);
    cloud_region_combo->setObjectName(QStringLiteral("cloud_region_combobox"));
    fixed.setHeightForWidth(cloud_region_combo->sizePolicy().hasHeightForWidth());
    cloud_region_combo->setSizePolicy(fixed);
    // A fixed box still follows its items, so region names are never cut.
    cloud_region_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    horizontal_layout->addWidget(cloud_region_combo);

    primary_v_layout->addLayout(horizontal_layout);

    nodes_tree_view = new QTreeView(tab_widget);
    ElidingHeaderView::install(nodes_tree_view);
    change_font_size(nodes_tree_view, FontChange{.increment_size = 1});
    nodes_tree_view->setObjectName(QStringLiteral("nodes_tree_view"));
    nodes_tree_view->setStyleSheet(QStringLiteral("QTreeView::item { padding: 2px 0; }"));
    primary_v_layout->addWidget(nodes_tree_view);
}

// --- region box

bool CloudTab::_region_combo_items_are_up_to_date(const QList<CloudRegionPtr> &regions) const
{
    if (cloud_region_combo->count() - 1 != regions.size())
        return false;
    for (const auto &region : regions)
        if (cloud_region_combo->findData(region->hash_key()) == -1)
            return false;
    return true;
}

void CloudTab::_on_regions_changed()
{
    _refresh_region_list();
    _show_a_region_with_running_workers();
    refresh_node_views();
}

CloudRegionPtr CloudTab::last_selected_region()
{
    const std::optional<QString> key = preferences_store.cloud__last_region_key();
    if (!key || key->isEmpty())
        return nullptr;
    return velmoracore::CloudRegions::find_with_hash_key(fleet_control->get_region_list(), *key);
}

void CloudTab::set_last_selected_region(const CloudRegionPtr &region)
{
    try {
        if (!region)
            throw velmoracore::ValueError(QStringLiteral("Region is None"));
        const QString key = region->hash_key();
        if (key.isEmpty())
            throw velmoracore::ValueError(QStringLiteral("Region has no hash key"));
        preferences_store.cloud__last_region_key(key);
    } catch (...) {
        logger().warning(QStringLiteral("Could not set last selected region"), true);
    }
}

int CloudTab::region_list_width(const QComboBox *box)
{
    const QAbstractItemView *list = box->view();
    int widest = 0;
    for (int i = 0; i < box->count(); ++i) {
        QStyleOptionMenuItem opt;
        opt.initFrom(list);
        opt.menuItemType = QStyleOptionMenuItem::Normal;
        opt.checkType = QStyleOptionMenuItem::NonExclusive;
        opt.menuHasCheckableItems = true;
        opt.text = box->itemText(i);
        opt.icon = box->itemIcon(i);
        opt.maxIconWidth = box->iconSize().width() + 4;
        opt.font = box->font();
        const QSize text(box->fontMetrics().horizontalAdvance(opt.text), box->fontMetrics().height());
        widest = std::max(widest, box->style()->sizeFromContents(QStyle::CT_MenuItem, &opt, text, box).width());
    }
    return widest + 2 * list->frameWidth();
}

void CloudTab::_refresh_region_list()
{
    bool blocked = false;
    try {
        const QList<CloudRegionPtr> all_regions = fleet_control->get_region_list();
        if (_region_combo_items_are_up_to_date(all_regions))
            return;
        logger().debug(QStringLiteral("Updating region combo"));
        try {
            cloud_region_combo->blockSignals(true);
            blocked = true;
            cloud_region_combo->clear();
            cloud_region_combo->addItem(QStringLiteral("Please select"));
            for (const auto &region : all_regions) {
                const QString text = region->is_local_container() ? QStringLiteral("Local Container") : region->long_name;
                cloud_region_combo->addItem(icons().get_icon_by_region(region.get()), text, region->hash_key());
            }
            if (const CloudRegionPtr last_region = last_selected_region()) {
                const int index = cloud_region_combo->findData(last_region->hash_key());
                if (index != -1 && cloud_region_combo->currentIndex() != index) {
                    logger().debug(QStringLiteral("Changing region combo"));
                    cloud_region_combo->setCurrentIndex(index);
                    refresh_node_views();
                } else {
                    logger().debug(QStringLiteral("Skipping to change region combo"));
                }
            }
        } catch (...) {
            cloud_region_combo->blockSignals(false);
            cloud_region_combo->adjustSize();
            blocked = false;
            throw;
        }
        cloud_region_combo->blockSignals(false);
        cloud_region_combo->adjustSize();
        // The list pops up as wide as the box and draws each entry as a checkable menu item beside
        // its icon, wider than the box measures it: the box takes the width the list needs.
        cloud_region_combo->setMinimumWidth(region_list_width(cloud_region_combo) +
                                            2 * cloud_region_combo->style()->pixelMetric(QStyle::PM_DefaultFrameWidth));
    } catch (...) {
        if (blocked && cloud_region_combo)
            cloud_region_combo->blockSignals(false);
        logger().error(QStringLiteral("Could not load regions"), true);
        alerts->error(QStringLiteral("An error occurred while loading cloud regions configuration. \n\nPlease open settings and "
                                     "configure again. If the problem persists, please close the app, delete .velmora > "
                                     "core.conf file in your home directory and restart the app."),
                      MsgBoxErrorArgs{.exc_info = true});
    }
}

void CloudTab::_on_region_combo_changed()
{
    logger().debug(QStringLiteral("Region combo changed"));
    if (const CloudRegionPtr region = selected_region())
        set_last_selected_region(region);
    on_reset_toolbar_actions();
    _on_reload();
    cloud_region_combo->adjustSize();
}

CloudRegionPtr CloudTab::selected_region() const
{
    if (!cloud_region_combo)
        return nullptr;
    const QVariant data = cloud_region_combo->currentData();
    if (!data.isValid() || data.toString().isEmpty())
        return nullptr;
    return velmoracore::CloudRegions::find_with_hash_key(fleet_control->get_region_list(), data.toString());
}

// --- worker tree

void CloudTab::refresh_node_views()
{
    _show_or_hide_disk_stats_for_selected_region();
    _refresh_nodes_tree_view();
}

void CloudTab::_on_cloud_nodes_changed()
{
    logger().debug(QStringLiteral("Handling Cloud Workers changed event"));
    _show_a_region_with_running_workers();
    refresh_node_views();
}

int CloudTab::column_padding(int width)
{
    const double percent = static_cast<double>(AppDef::FLEET_PANE_COLUMN_PADDING_PERCENT) / 100.0;
    int padding = static_cast<int>(std::trunc(width * percent));
    if (padding > AppDef::FLEET_PANE_COLUMN_MAX_PADDING)
        padding = AppDef::FLEET_PANE_COLUMN_MAX_PADDING;
    return padding;
}

void CloudTab::_refresh_nodes_tree_view()
{
    // Only the UI thread rebuilds; a busy lock here means a nested event loop inside a rebuild.
    if (!_refresh_nodes_tree_view_lock.tryLock()) {
        m_rebuild_again = true;
        return;
    }
    try {
        do {
            m_rebuild_again = false;
            _rebuild_tree_once();
        } while (m_rebuild_again);
    } catch (...) {
        m_rebuild_again = false;
        _refresh_nodes_tree_view_lock.unlock();
        throw;
    }
    _refresh_nodes_tree_view_lock.unlock();
}

void CloudTab::_rebuild_tree_once()
{
    const CloudRegionPtr region = selected_region();
    QList<CloudNodePtr> nodes;
    if (!region) {
        logger().debug(QStringLiteral("Current region is empty, skipping to refresh nodes tree view"));
    } else {
        logger().debug(QStringLiteral("Refreshing nodes tree view for region ") + region->long_name);
        if (const auto list = fleet_control->get_node_list(region))
            nodes = *list;
        logger().debug(QStringLiteral("Node count for region ") + region->long_name + QLatin1Char(' ') + QString::number(nodes.size()));
    }

    std::vector<VMRCloudNodeTreeElement::Ptr> root_elements;
    for (const auto &node : nodes) {
        if (!node)
            continue;
        // The figures of a worker that does not run are from its last run: they are not shown.
        const bool live = node->state == velmoracore::NodeState::RUNNING;
        const auto now = [live](const auto &figure) { return live ? figure : std::nullopt; };
        root_elements.push_back(std::make_shared<VMRCloudNodeTreeElement>(
            node->state, node->ready, node->name, node->instance_id, node->instance_type_def.instance_type, node->cpu_cores,
            node->gpu_cores, node->total_mem_gb, now(node->free_mem_gb), now(node->free_mem_percentage), node->disk_total,
            now(node->disk_free), now(node->disk_free_percentage), now(node->workers_count), node->max_workers));
    }
    auto *model = new VMRCloudNodeTreeModel(nodes_tree_view, std::move(root_elements));

    auto *current = dynamic_cast<VMRCloudNodeTreeModel *>(nodes_tree_view->model());
    if (current && model->rowCount() > 0 && current->rowCount() > 0 && model->hash() == current->hash()) {
        delete model;
        return;
    }

    // The row that was current is made current again in the new model, by instance id.
    QString current_id;
    if (current) {
        if (const auto *node = TreeModel::get_node(nodes_tree_view->currentIndex()))
            if (const auto *element = dynamic_cast<const VMRCloudNodeTreeElement *>(node->ref.get()))
                current_id = element->instance_id;
    }
    nodes_tree_view->setModel(model);
    // Columns hidden before the view had a model (or sections) stay hidden with the new one.
    _apply_disk_columns_visibility();
    if (current)
        current->deleteLater();
    if (model->rowCount() == 0)
        return;
    if (!current_id.isEmpty()) {
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->root_elements[static_cast<std::size_t>(row)]->instance_id == current_id) {
                nodes_tree_view->setCurrentIndex(model->index(row, 0));
                break;
            }
        }
    }
    for (int i = 0; i < model->columnCount() - 1; ++i) {
        nodes_tree_view->resizeColumnToContents(i);
        const int padding = column_padding(nodes_tree_view->columnWidth(i));
        nodes_tree_view->setColumnWidth(i, nodes_tree_view->columnWidth(i) + padding);
    }
}

void CloudTab::_show_or_hide_disk_stats_for_selected_region()
{
    const CloudRegionPtr region = selected_region();
    bool hide = !region || region->is_k8s();
    if (!hide) {
        const auto list = fleet_control->get_node_list(region);
        hide = !list || list->isEmpty();
    }
    m_disk_columns_hidden = hide;
    _apply_disk_columns_visibility();
}

void CloudTab::_apply_disk_columns_visibility()
{
    const bool hide = m_disk_columns_hidden;
    for (const int column : {VMRCloudNodeTreeModel::COLUMN_INDEX_DISK_TOTAL, VMRCloudNodeTreeModel::COLUMN_INDEX_DISK_FREE,
                             VMRCloudNodeTreeModel::COLUMN_INDEX_DISK_FREE_PERCENTAGE}) {
        if (hide)
            nodes_tree_view->hideColumn(column);
        else
            nodes_tree_view->showColumn(column);
    }
}

CloudNodePtr CloudTab::_get_selected_node() const
{
    const CloudRegionPtr region = selected_region();
    if (!region || !nodes_tree_view || !nodes_tree_view->model())
        return nullptr;
    const auto *node = TreeModel::get_node(nodes_tree_view->currentIndex());
    if (!node)
        return nullptr;
    const auto *element = dynamic_cast<const VMRCloudNodeTreeElement *>(node->ref.get());
    if (!element)
        return nullptr;
    return fleet_control->find_node_by_instance_id(element->instance_id, region);
}

// --- actions

void CloudTab::_create_actions()
{
    create_action({.name = QStringLiteral("cloud_menu"), .text = QStringLiteral("Cloud"), .icon = icons().cloud_icon,
                   .location = QStringLiteral("main_menu")});
    struct Decl {
        const char *name;
        const char *text;
        QIcon icon;
        void (CloudTab::*handler)();
        const char *tooltip;
    };
    IconManager &i = icons();
    const Decl decls[] = {
        {"reload", "Reload", i.reload_icon(), &CloudTab::_on_reload, "Reload Cloud Workers"},
        {"launch", "Start New", i.launch_icon(), &CloudTab::on_launch, "Start a new Cloud Worker"},
        {"stop", "Stop", i.stop_icon(), &CloudTab::_on_stop, "Stop the selected Cloud Worker"},
        {"start", "Resume", i.start_icon(), &CloudTab::_on_start, "Resume selected (stopped) Cloud Worker"},
        {"reboot", "Reboot", i.restart_icon(), &CloudTab::_on_reboot, "Reboot the selected Cloud Worker OS"},
        {"reset", "Reset", i.reset_icon(), &CloudTab::_on_reset,
         "Reset the Velmora AI Service on selected Cloud Worker (faster than reboot)"},
        {"terminate", "Terminate", i.terminate_icon(), &CloudTab::_on_terminate, "Terminate the selected Cloud Worker"},
        {"replicate", "Replicate", i.replicate_icon(), &CloudTab::_on_replicate, "Copy all user files of one Cloud Worker to another"},
        {"ssh", "Terminal", i.ssh_icon(), &CloudTab::_on_ssh, "Open SSH terminal"},
        {"notebook", "Notebook", i.jupyter_icon(), &CloudTab::_on_notebook,
         "Start and connect Jupyter Lab Server and connect on Cloud Worker\nConsumes ~100MB RAM"},
        {"mlflow", "MLflow", i.mlflow_icon(), &CloudTab::_on_mlflow, "Start and connect MLflow Web Server on Cloud Worker\nConsumes ~200MB RAM"},
        {"node_log", "Worker Log", i.node_log_icon(), &CloudTab::_on_node_log, "Display Cloud Worker logs"},
    };
    for (const Decl &d : decls) {
        const auto handler = d.handler;
        create_action({.name = QString::fromLatin1(d.name), .text = QString::fromLatin1(d.text), .icon = d.icon,
                       .on_action = [this, handler] { (this->*handler)(); }, .tooltip = QString::fromLatin1(d.tooltip),
                       .menu_parent_name = QStringLiteral("cloud_menu")});
    }
}

void CloudTab::on_reset_toolbar_actions()
{
    const CloudRegionPtr region = selected_region();
    if (!region)
        return;
    const std::map<QString, QStringList> shown_for = {
        {QStringLiteral("start"), {QStringLiteral("AWS"), QStringLiteral("local")}},
        {QStringLiteral("stop"), {QStringLiteral("AWS"), QStringLiteral("local")}},
        {QStringLiteral("reboot"), {QStringLiteral("AWS"), QStringLiteral("local")}},
        {QStringLiteral("replicate"), {QStringLiteral("AWS")}},
    };
    const QString kind = region->cloud();
    for (const auto &action : tab_action_list) {
        if (!action->toolbar_action)
            continue;
        const auto it = shown_for.find(action->name);
        if (it == shown_for.end())
            continue;
        _offer_action(action.get(), it->second.contains(kind));
    }
}

std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> CloudTab::get_tab_name_right_click_actions()
{
    QList<QAction *> actions;
    for (const auto &action : tab_action_list)
        if ((action->name == QLatin1String("reload") || action->name == QLatin1String("launch")) && action->popup_action)
            actions.append(action->popup_action);
    return {std::nullopt, actions};
}

// --- commands

bool CloudTab::_command_available(bool available, const QString &command)
{
    if (available)
        return true;
    logger().warning(QStringLiteral("Cloud Worker command not available: ") + command);
    alerts->information(command + QStringLiteral(" is not available in this version"));
    return false;
}

void CloudTab::_on_reload()
{
    refresh_node_views();
    if (const CloudRegionPtr region = selected_region())
        fleet_control->refresh_nodes_async(region);
}

void CloudTab::on_launch()
{
    if (!fleet_control->verify_wn_is_active())
        return;
    const CloudRegionPtr region = selected_region();
    if (!region) {
        alerts->information(QStringLiteral("Please select a Cloud Region first"));
        highlight_widget(cloud_region_combo);
        highlight_widget(region_label);
        return;
    }
    auto &c = manager_commands();
    if (_command_available(bool(c.launch_with_dialog), QStringLiteral("Starting a new Cloud Worker")))
        c.launch_with_dialog(region);
}

void CloudTab::_on_start_or_reboot(bool reboot)
{
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        // An information box naming the command, as the toolbar's other commands give.
        alerts->information(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to ") +
                            (reboot ? QStringLiteral("reboot.") : QStringLiteral("resume.")));
        return;
    }
    auto &c = manager_commands();
    if (_command_available(bool(c.start_or_reboot), reboot ? QStringLiteral("Reboot") : QStringLiteral("Resume")))
        c.start_or_reboot(node, reboot);
}

void CloudTab::_on_start() { _on_start_or_reboot(false); }

void CloudTab::_on_reboot() { _on_start_or_reboot(true); }

void CloudTab::_on_stop()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        alerts->information(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to stop."));
        return;
    }
    auto &c = manager_commands();
    if (_command_available(bool(c.stop_node), QStringLiteral("Stop")))
        c.stop_node(node);
}

void CloudTab::_on_reset()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        alerts->information(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to reset"));
        return;
    }
    auto &c = manager_commands();
    if (_command_available(bool(c.reset_node), QStringLiteral("Reset")))
        c.reset_node(node);
}

void CloudTab::_on_terminate()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        alerts->information(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to terminate."));
        return;
    }
    auto &c = manager_commands();
    if (_command_available(bool(c.terminate_node), QStringLiteral("Terminate")))
        c.terminate_node(node);
}

void CloudTab::_on_ssh()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        alerts->information(QStringLiteral("Please select a Cloud Worker to use ssh connection."));
        return;
    }
    auto &c = manager_commands();
    if (_command_available(bool(c.ssh_node), QStringLiteral("Terminal")))
        c.ssh_node(node);
}

void CloudTab::_on_notebook()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node || !node->ready) {
        alerts->information(QStringLiteral("Please select a Cloud Worker which is ready to use Jupyter Notebook"));
        return;
    }
    auto &c = manager_commands();
    if (_command_available(bool(c.notebook_node), QStringLiteral("Notebook")))
        c.notebook_node(node);
}

void CloudTab::_on_mlflow()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node || !node->ready) {
        alerts->information(QStringLiteral("Please select a Cloud Worker which is ready to use Mlflow"));
        return;
    }
    auto &c = manager_commands();
    if (_command_available(bool(c.mlflow_node), QStringLiteral("MLflow")))
        c.mlflow_node(node);
}

void CloudTab::_on_node_log()
{
    auto &c = manager_commands();
    if (c.loading_node_logs && c.loading_node_logs()) {
        alerts->error(QStringLiteral("View log is busy.\nAlready working on reading Cloud Worker logs.."));
        return;
    }
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        alerts->information(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to view its log."));
        return;
    }
    if (!node->ready) {
        alerts->error(QStringLiteral("Cloud Worker is not ready.\nPlease select a Cloud Worker which is in ready state to view its logs."),
                      MsgBoxErrorArgs{.user_error = true});
        return;
    }
    if (_command_available(bool(c.get_node_logs), QStringLiteral("Worker Log")))
        c.get_node_logs(node);
}

// --- replication

void CloudTab::_on_replicate()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        alerts->information(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to replicate"));
        return;
    }
    if (node->state == velmoracore::NodeState::RUNNING) {
        const CloudNodePtr target = _select_target_node_for_replication(node);
        if (!target)
            return;
        auto &c = manager_commands();
        if (_command_available(bool(c.replicate_node), QStringLiteral("Replicate")))
            c.replicate_node(node, target);
        return;
    }
    const auto answer = alerts->question(
        QStringLiteral("You can only replicate the files of a running Cloud Worker. \n\nIf the Cloud Worker does start after you try "
                       "rebooting a few times you can still manually copy your files. \nWould you like to open a guide explaining "
                       "how this is done?"),
        MsgBoxQuestionArgs{.title = QStringLiteral("Cloud Worker is not running"),
                           .buttons = QMessageBox::StandardButtons(alerts->Yes | alerts->No),
                           .default_button = alerts->Yes});
    if (answer != alerts->Yes)
        return;
    // Only a web address is handed to the browser, never a file or a program.
    const QUrl url(core_conf.cloud__replication_guide_url.value());
    if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")))
        QDesktopServices::openUrl(url);
    else
        logger().warning(QStringLiteral("The replication guide address is not a web address: ") + url.toString());
}

CloudNodePtr CloudTab::_select_target_node_for_replication(const CloudNodePtr &source_node)
{
    const CloudRegionPtr region = selected_region();
    if (!region)
        return nullptr;
    QStringList entries;
    if (const auto list = fleet_control->get_node_list(region))
        for (const auto &node : *list)
            if (node && node->ready && node != source_node)
                entries.append(node->name + QStringLiteral(" (") + node->instance_id + QLatin1Char(')'));
    if (entries.isEmpty()) {
        alerts->warning(QStringLiteral("To replicate a Cloud Worker to another, you must have at least 2 Cloud Workers. \nPlease launch another."),
                        MsgBoxWarningArgs{.title = QStringLiteral("Please launch another Cloud Worker")});
        return nullptr;
    }
    bool ok = false;
    const QString chosen = QInputDialog::getItem(
        tab_widget, QStringLiteral("Select target Cloud Worker for replication"),
        QStringLiteral("Source Cloud Worker : ") + source_node->name + QStringLiteral(" \nTarget Cloud Worker : "), entries, 0, false, &ok);
    if (!ok)
        return nullptr;
    const int open_at = chosen.lastIndexOf(QLatin1Char('('));
    if (open_at < 0 || chosen.size() - open_at < 2)
        return nullptr;
    const QString instance_id = chosen.mid(open_at + 1, chosen.size() - open_at - 2);
    return fleet_control->find_node_by_instance_id(instance_id, source_node->region);
}

} // namespace velmora
