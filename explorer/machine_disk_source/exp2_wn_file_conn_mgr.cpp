#include "explorer/machine_disk_source/exp2_wn_file_conn_mgr.h"

#include "app/event_hub/signal_registry.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_def.h"
#include "core/base/file_path_util.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/node_paths.h"
#include "core/data/sampling_settings.h"
#include "core/os/local_file.h"
#include "explorer/machine_disk_source/exp2_wn_file_conn_widget.h"
#include "explorer/machine_source/exp2_worker_node_mgr.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget_mgr.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget_mgr.h"
#include "explorer/source_hierarchy_browsing/api_based_tree_nav_widget_mgr.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"
#include "explorer/source_peek/exp2_cloud_preview_widget_mgr.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "explorer/source_subset_options/exp2_sampling_settings_widget_mgr.h"

#include <QInputDialog>
#include <QPointer>
#include <QTimer>

namespace velmora {

namespace {

velmoracore::CloudNodePtr required(velmoracore::CloudNodePtr node)
{
    if (!node)
        throw velmoracore::SystemError(QStringLiteral("WorkerNodeFile Connection requires node."));
    return node;
}

// The last component of a path.
QStringView file_name(const QString &path)
{
    return QStringView(path).mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// A path split's extension: from the last dot of the last component, leading dots not
// counting (".sh" alone has none).
QString split_extension(const QString &path)
{
    const QStringView name = file_name(path);
    qsizetype start = 0;
    while (start < name.size() && name[start] == QLatin1Char('.'))
        ++start;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < start)
        return QString();
    return name.mid(dot).toString();
}

} // namespace

Exp2WnFileConnMgr::Exp2WnFileConnMgr(velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                     QWidget *conn_holder_widget_, velmoracore::CloudNodePtr node_)
    // Checked before the base is built, so that no client is made for a refused page.
    : Exp2ObjectStorageConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_,
                               required(std::move(node_))),
      runtime_snapshot(runtime_snapshot_glbl())
{
    auto file = std::dynamic_pointer_cast<velmoracore::NodeFileConnConf>(conn_conf);
    if (!file)
        throw velmoracore::AssertionError(QStringLiteral("Expected conn_conf type NodeFileConnConf but found : ") +
                                          velmoracore::conn_conf_class_name(conn_conf.get()));
    preview_conn_conf = std::static_pointer_cast<velmoracore::NodeFileConnConf>(file->clone());
}

Exp2WnFileConnMgr::~Exp2WnFileConnMgr() { _un_register_events(); }

std::shared_ptr<velmoracore::NodeFileConnConf> Exp2WnFileConnMgr::node_conn_conf() const
{
    return std::static_pointer_cast<velmoracore::NodeFileConnConf>(conn_conf);
}

Exp2WnFileConnWidget *Exp2WnFileConnMgr::page_widget() const
{
    return qobject_cast<Exp2WnFileConnWidget *>(conn_widget.data());
}

void Exp2WnFileConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2WnFileConnWidget>(conn_holder_widget.data(), explore2_task, webs_client_mgr);
}

void Exp2WnFileConnMgr::_set_up()
{
    exp2_tree_type = Exp2Tree::WN_FILE;
    auto *page = page_widget();
    wn_mgr = std::make_unique<Exp2WorkerNodeMgr>(page->wn_widget, region, conn, explore2_task, node->uuid);
    wn_mgr->initialize();
    tree_nav_widget_mgr =
        make_tree_nav_widget_mgr<WorkerNodeTreeNavWidgetMgr>(conn_conf, page->nav_widget()->tree_nav_widget, webs_client_mgr);
    preview_widget_mgr =
        std::make_unique<Exp2CloudPreviewWidgetMgr>(static_cast<Exp2PreviewWidget *>(page->preview_widget), webs_client_mgr);
    sampling_settings_widget_mgr = std::make_unique<Exp2SamplingSettingsWidgetMgr>(page->sampling_settings_widget);
    selected_key_widget_mgr = std::make_unique<Exp2SelectedKeyWidgetMgr>(page->selected_key_widget, explore2_task);
    action_buttons_widget_mgr = std::make_unique<Exp2ActionButtonsWidgetMgr>(page->action_buttons_widget, explore2_task);
    _register_events();
}

void Exp2WnFileConnMgr::_register_events()
{
    auto *page = page_widget();
    auto *tree_events = page->nav_widget()->tree_nav_widget->events.get();
    m_selected = tree_events->connect_nav_element_selected(
        page, [this](const VMRDirectoryTreeElement::Ptr &e) { _on_nav_element_selected(e); });
    m_double_clicked = tree_events->connect_nav_element_double_clicked(
        page, [this](const VMRDirectoryTreeElement::Ptr &e) { _on_nav_element_double_clicked(e); });
    m_preview_ready = preview_widget_mgr->events->connect_preview_ready(
        page, [this](bool has_df, const std::optional<QString> &key, std::optional<std::int64_t> sample_rows,
                     std::optional<std::int64_t> total_rows, std::optional<std::int64_t> total_size_in_bytes,
                     bool total_rows_estimated) {
            _on_preview_ready(has_df, key, sample_rows, total_rows, total_size_in_bytes, total_rows_estimated);
        });
    m_ok = page->action_buttons_widget->events->connect_ok(page, [this] { _on_ok(); });
    m_cancel = page->action_buttons_widget->events->connect_cancel(page, [this] { _on_cancel(); });
    follow_typed_key_of(*this, page->selected_key_widget->ui->selected_key_line_edit);
}

void Exp2WnFileConnMgr::_un_register_events()
{
    // Runs on the teardown task's thread too: disconnecting by connection touches no widget.
    QObject::disconnect(m_selected);
    QObject::disconnect(m_double_clicked);
    QObject::disconnect(m_preview_ready);
    QObject::disconnect(m_ok);
    QObject::disconnect(m_cancel);
    un_follow_typed_key();
    if (wn_mgr && !m_torn_down)
        wn_mgr->un_register_events();
}

void Exp2WnFileConnMgr::_prepare_teardown()
{
    if (wn_mgr)
        wn_mgr->un_register_events();
    m_torn_down = true;
}

std::optional<QString> Exp2WnFileConnMgr::get_selected_key()
{
    if (selected_key_widget_mgr) {
        const QString key = selected_key_widget_mgr->selected_key();
        if (!key.isEmpty())
            return key;
    }
    return velmoracore::node_home_path(*node);
}

void Exp2WnFileConnMgr::_update_conn_conf(const QString &key)
{
    node_conn_conf()->file_path = key;
    preview_conn_conf->file_path = key;
}

QString Exp2WnFileConnMgr::_create_default_selected_path(const VMRDirectoryTreeElement &element) const
{
    const auto &default_name = explore2_task->default_file_name;
    if (!default_name || default_name->isEmpty())
        return element.key;
    if (element.is_folder) {
        if (element.key.endsWith(QLatin1Char('/')))
            return element.key + *default_name;
        return element.key + QLatin1Char('/') + *default_name;
    }
    const QString suffix = default_name_suffix(*default_name);
    // A file that already carries the suffix keeps its name.
    if (!suffix.isEmpty() && velmoracore::FilePathUtil::has_extension(element.key, suffix))
        return element.key;
    return element.key + suffix;
}

void Exp2WnFileConnMgr::close_selection()
{ close_selection_of(*this); }

void Exp2WnFileConnMgr::stop_preview()
{
    if (preview_widget_mgr)
        preview_widget_mgr->stop_running();
}

void Exp2WnFileConnMgr::refresh()
{
    tree_nav_widget_mgr->refresh();
    preview_widget_mgr->hide();
    sampling_settings_widget_mgr->hide();
    if (explore2_task->can_write()) {
        selected_key_widget_mgr->show();
        action_buttons_widget_mgr->show();
    } else {
        selected_key_widget_mgr->hide();
        action_buttons_widget_mgr->hide();
    }
}

bool Exp2WnFileConnMgr::_preview_allowed_for(const VMRDirectoryTreeElement &element)
{
    return !element.is_folder || element.has_sub_element();
}

void Exp2WnFileConnMgr::_on_nav_element_selected(const VMRDirectoryTreeElement::Ptr &element)
{
    if (!element)
        return;
    _update_conn_conf(element->key);
    selected_key_widget_mgr->show(_create_default_selected_path(*element));
    shown_from_tree(selected_key_widget_mgr->selected_key());
    action_buttons_widget_mgr->show();
    _preview_element(*element);
}

void Exp2WnFileConnMgr::_preview_element(const VMRDirectoryTreeElement &element)
{
    sampling_settings_widget_mgr->hide();
    if (_preview_allowed_for(element) && preview_widget_mgr->start_preview(preview_conn_conf, element.key))
        preview_widget_mgr->disable(); // the previous preview stays, greyed, until the new one
    else
        preview_widget_mgr->hide();
}

void Exp2WnFileConnMgr::_preview_typed_key(const QString &key)
{
    // A listed row says what the key is; a key not listed (yet) is taken for a file, and the
    // worker says when it is none.
    const auto *model = tree_nav_widget_mgr->tree_nav_widget->model();
    const auto listed = model ? Exp2TreeNavWidget::element_at(model->find_by_key(key)) : nullptr;
    if (listed) {
        _preview_element(*listed);
        return;
    }
    VMRDirectoryTreeElement file(QString(), key, QString(), std::nullopt, key.endsWith(QLatin1Char('/')), std::nullopt, {}, true);
    _preview_element(file);
}

void Exp2WnFileConnMgr::_on_nav_element_double_clicked(const VMRDirectoryTreeElement::Ptr &element)
{
    if (!element || element->is_folder)
        return;
    if (explore2_task->load() && _can_be_opened_with_notebook(element->key)) {
        _on_open_node_file_with_notebook(element->key);
        return;
    }
    // A place to write to is chosen with OK only, never by a double-click on an existing file.
    if (explore2_task->can_write()) {
        _on_nav_element_selected(element);
        return;
    }
    _update_conn_conf(element->key);
    auto sampling = std::make_shared<velmoracore::SamplingSettings>();
    explore2_result = std::make_shared<Explore2Result>(conn_conf_for_double_click(), region, node,
                                                       std::make_shared<velmoracore::EngConf>(sampling->create_eng_conf()),
                                                       sampling);
    events->on_connection_ok(this);
}

void Exp2WnFileConnMgr::_on_preview_ready(bool has_df, const std::optional<QString> &key,
                                          std::optional<std::int64_t> sample_rows,
                                          std::optional<std::int64_t> total_rows,
                                          std::optional<std::int64_t> total_size_in_bytes,
                                          bool total_rows_estimated)
{
    logger.debug(QStringLiteral("Node _on_review_ready - has_df : ") + (has_df ? QStringLiteral("True") : QStringLiteral("False")) +
                 QStringLiteral(" - sample_rows: ") + opt_text(sample_rows) + QStringLiteral(" - total_rows : ") +
                 opt_text(total_rows) + QStringLiteral(" - total_size_in_bytes: ") + opt_text(total_size_in_bytes));
    if (has_df && !explore2_task->can_write()) {
        sampling_settings_widget_mgr->show(nullptr, sample_rows, total_rows, total_size_in_bytes);
        counted(key);
        tree_nav_widget_mgr->set_total_rows(key, total_rows, total_rows_estimated, total_size_in_bytes);
    } else {
        sampling_settings_widget_mgr->hide();
    }
    if (key)
        _make_selected_nav_element_visible_on_tree(*key);
}

void Exp2WnFileConnMgr::_make_selected_nav_element_visible_on_tree(const QString &key)
{
    tree_nav_widget_mgr->scroll_to_path_later(key);
}

void Exp2WnFileConnMgr::_on_ok()
{
    const QString key = key_for_ok_of(*this);
    if (key.isEmpty()) {
        alerts->error(QString::fromUtf8(SELECT_FILE_OR_FOLDER_MSG), {.user_error = true});
        return;
    }
    if (explore2_task->load()) {
        if (_is_folder(key)) {
            alerts->error(QString::fromUtf8(SELECT_FILE_TO_LOAD_MSG), {.user_error = true});
            return;
        }
        if (_can_be_opened_with_notebook(key)) {
            _on_open_node_file_with_notebook(key);
            return;
        }
    }
    announce_ok_of(*this, key);
}

bool Exp2WnFileConnMgr::_is_folder(const QString &key) const
{
    if (key.endsWith(QLatin1Char('/')))
        return true;
    // A key the tree does not list is asked of the worker by the load, which refuses a folder
    // in the same words.
    const auto *model = tree_nav_widget_mgr ? tree_nav_widget_mgr->tree_nav_widget->model() : nullptr;
    const auto listed = model ? Exp2TreeNavWidget::element_at(model->find_by_key(key)) : nullptr;
    return listed && listed->is_folder;
}

void Exp2WnFileConnMgr::_on_cancel() { events->on_connection_cancel(this); }

void Exp2WnFileConnMgr::on_new_folder() { tree_nav_widget_mgr->on_new_folder(); }

void Exp2WnFileConnMgr::on_nav_tree_item_delete_request() { tree_nav_widget_mgr->on_nav_tree_item_delete_request(); }

void Exp2WnFileConnMgr::on_run_script()
{
    const QString key = get_selected_key().value_or(QString());
    if (key.isEmpty()) {
        alerts->error(SELECT_SCRIPT_MSG, {.user_error = true});
        return;
    }
    const QString ext = split_extension(key);
    if (ext != QLatin1String(".sh") && ext != QLatin1String(".py") && ext != QLatin1String(".command")) {
        alerts->error(NOT_A_SCRIPT_MSG, {.user_error = true});
        return;
    }
    bool ok = false;
    const QString item = QInputDialog::getItem(conn_widget.data(), QStringLiteral("Run Script Dialog"),
                                               QStringLiteral("Run As Sudo?"),
                                               {QStringLiteral("No"), QStringLiteral("Yes")}, 0, false, &ok);
    if (!ok || item.isEmpty())
        return;
    _start_run_script_thread(get_selected_key().value_or(QString()), item == QLatin1String("Yes"));
}

bool Exp2WnFileConnMgr::_can_be_opened_with_notebook(const std::optional<QString> &path)
{
    if (!path || path->isEmpty() || path->endsWith(QLatin1Char('/')))
        return false;
    using velmoracore::FilePathUtil;
    // What loads as data (the worker reads Parquet) and worksheet files load; other files with
    // a kind open in Jupyter Lab.
    if (velmoracore::LocalFile::loads_as_data(*path, true) ||
        FilePathUtil::has_extension(*path, velmoracore::CoreDef::APP_FILE_TYPE))
        return false;
    return FilePathUtil::has_extension(*path);
}

void Exp2WnFileConnMgr::_on_open_node_file_with_notebook(const QString &path)
{
    const std::optional<QString> suffix = velmoracore::notebook_url_suffix(*node, path);
    if (!suffix) {
        notifier.show_status_bar(velmoracore::NodePaths::NOT_OPENABLE_IN_JUPYTER_MSG);
        return;
    }
    if (auto *signals = runtime_snapshot.signals)
        signals->on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), node, node->name + QStringLiteral(" notebook"),
                                          *suffix, QStringLiteral("jupyter notebook on ") + node->name);
}

} // namespace velmora
