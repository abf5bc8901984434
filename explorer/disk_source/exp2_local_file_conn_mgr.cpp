/*
 * Ties the parts of the local files page (tree, key field, preview, sampling pane and buttons) to
 * one connection configuration. A selection in the tree writes its path to the configuration and
 * to the copy used for previews, fills the key field and starts a preview where one is allowed.
 * The preview answers later through events, which fill or hide the sampling pane. OK and a double
 * click on a file lead to the connection being announced, and for a load task the path must first
 * pass _loads_here(). The pane managers exist only after _set_up(), and most handlers use them
 * without a check.
 */
#include "explorer/disk_source/exp2_local_file_conn_mgr.h"

#include "app/alerts/desktop_opener.h"

#include "core/base/file_path_util.h"
#include "core/base/vmr_error.h"
#include "core/data/sampling_settings.h"
#include "core/os/local_file.h"
#include "core/os/os_helper.h"
#include "explorer/disk_source/exp2_local_file_conn_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget_mgr.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget_mgr.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"
#include "explorer/source_hierarchy_browsing/local_file_tree_nav_widget_mgr.h"
#include "explorer/source_peek/exp2_local_file_preview_widget_mgr.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "explorer/source_subset_options/exp2_sampling_settings_widget_mgr.h"

#include <QDir>
#include <QLineEdit>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace velmora {

Exp2LocalFileConnMgr::Exp2LocalFileConnMgr(velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                           QWidget *conn_holder_widget_, velmoracore::CloudNodePtr node_)
    : Exp2ObjectStorageConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_, std::move(node_))
{
    // The type is checked once here, which is what lets local_conn_conf() use a static cast
    // afterwards.
    auto local = std::dynamic_pointer_cast<velmoracore::LocalFileConnConf>(conn_conf);
    if (!local)
        throw velmoracore::AssertionError(QStringLiteral("Expected conn_conf type LocalFileConnConf but found : ") +
                                          velmoracore::conn_conf_class_name(conn_conf.get()));
    preview_conn_conf = std::static_pointer_cast<velmoracore::LocalFileConnConf>(local->clone());
}

// The handlers capture this but are tied to the page, a separate widget that may outlive the
// manager, so they are cut before the members go.
Exp2LocalFileConnMgr::~Exp2LocalFileConnMgr() { _un_register_events(); }

std::shared_ptr<velmoracore::LocalFileConnConf> Exp2LocalFileConnMgr::local_conn_conf() const
{
    return std::static_pointer_cast<velmoracore::LocalFileConnConf>(conn_conf);
}

Exp2LocalFileConnWidget *Exp2LocalFileConnMgr::page_widget() const
{
    return qobject_cast<Exp2LocalFileConnWidget *>(conn_widget.data());
}

void Exp2LocalFileConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2LocalFileConnWidget>(conn_holder_widget.data(), explore2_task);
}

// The order matters. The page widget must already exist, the managers are built from its panes,
// and _register_events() then dereferences the preview manager. The tree is initialized last, so
// whatever it announces while starting already has its handlers.
void Exp2LocalFileConnMgr::_set_up()
{
    exp2_tree_type = Exp2Tree::LOCAL_FILE;
    auto *page = page_widget();
    tree_nav_widget_mgr = make_tree_nav_widget_mgr<LocalFileTreeNavWidgetMgr>(conn_conf, page->nav_widget()->tree_nav_widget);
    preview_widget_mgr =
        std::make_unique<Exp2LocalFilePreviewWidgetMgr>(static_cast<Exp2PreviewWidget *>(page->preview_widget));
    sampling_settings_widget_mgr = std::make_unique<Exp2SamplingSettingsWidgetMgr>(page->sampling_settings_widget);
    selected_key_widget_mgr = std::make_unique<Exp2SelectedKeyWidgetMgr>(page->selected_key_widget, explore2_task);
    action_buttons_widget_mgr = std::make_unique<Exp2ActionButtonsWidgetMgr>(page->action_buttons_widget, explore2_task);
    _register_events();
    tree_nav_widget_mgr->initialize();
}

void Exp2LocalFileConnMgr::_register_events()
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
    m_preview_failed =
        preview_widget_mgr->events->connect_preview_failed(page, [this](const std::optional<QString> &) { _on_preview_failed(); });
    m_ok = page->action_buttons_widget->events->connect_ok(page, [this] { _on_ok(); });
    m_cancel = page->action_buttons_widget->events->connect_cancel(page, [this] { _on_cancel(); });
    follow_typed_key_of(*this, page->selected_key_widget->ui->selected_key_line_edit);
}

// Disconnecting an empty or already cut connection does nothing in Qt, so this may run before
// _set_up() and again from the destructor.
void Exp2LocalFileConnMgr::_un_register_events()
{
    // Runs on the teardown task's thread too: disconnecting by connection touches no widget.
    QObject::disconnect(m_selected);
    QObject::disconnect(m_double_clicked);
    QObject::disconnect(m_preview_ready);
    QObject::disconnect(m_preview_failed);
    QObject::disconnect(m_ok);
    QObject::disconnect(m_cancel);
    // Typed-key following is not among the stored connections and has to be ended separately.
    un_follow_typed_key();
}

// Both configurations get the same path, so that the one given out as the result and the one
// previewed name the same file.
void Exp2LocalFileConnMgr::_update_conn_conf(const QString &key)
{
    local_conn_conf()->file_path = key;
    preview_conn_conf->file_path = key;
}

std::optional<QString> Exp2LocalFileConnMgr::get_selected_key()
{
    // The manager is null until _set_up() has run. That case and an empty field both fall through
    // to the home directory, so the returned optional always holds a value.
    if (selected_key_widget_mgr) {
        const QString key = selected_key_widget_mgr->selected_key();
        if (!key.isEmpty())
            return key;
    }
    return QDir::homePath();
}

void Exp2LocalFileConnMgr::close_selection()
{ close_selection_of(*this); }

void Exp2LocalFileConnMgr::stop_preview()
{
    if (preview_widget_mgr)
        preview_widget_mgr->stop_running();
}

void Exp2LocalFileConnMgr::refresh()
{
    tree_nav_widget_mgr->refresh();
    preview_widget_mgr->hide();
    sampling_settings_widget_mgr->hide();
    // A task that writes needs a target path at once, so the field and buttons are there from the
    // start. For other tasks they stay hidden until a selection in the tree shows them.
    if (explore2_task->can_write()) {
        selected_key_widget_mgr->show();
        action_buttons_widget_mgr->show();
    } else {
        selected_key_widget_mgr->hide();
        action_buttons_widget_mgr->hide();
    }
}

// Proposes the text for the key field. With the default name "out.csv", the folder "/data" gives
// "/data/out.csv". For a file, only the suffix of the default name is used: if that is ".csv",
// "/data/a" becomes "/data/a.csv" and "/data/a.txt" becomes "/data/a.txt.csv", while "/data/A.CSV"
// stays as it is. Without a default name the element's key is returned unchanged.
QString Exp2LocalFileConnMgr::_create_default_selected_path(const VMRDirectoryTreeElement &element) const
{
    const auto &default_name = explore2_task->default_file_name;
    if (!default_name || default_name->isEmpty())
        return element.key;
    if (element.is_folder) {
        // The root folder "/" already ends in a slash; adding another would give "//out.csv".
        if (element.key.endsWith(QLatin1Char('/')))
            return element.key + *default_name;
        return element.key + QLatin1Char('/') + *default_name;
    }
    const QString suffix = default_name_suffix(*default_name);
    // A file that already carries the suffix keeps its name.
    if (!suffix.isEmpty() && element.key.endsWith(suffix, Qt::CaseInsensitive))
        return element.key;
    return element.key + suffix;
}

// Tree selections and typed paths both ask here, so a Parquet file gets no preview by either way.
bool Exp2LocalFileConnMgr::_preview_allowed_for(const QString &key, bool is_folder)
{
    if (is_folder)
        return false;
    return !velmoracore::FilePathUtil::has_extension(key, QStringLiteral(".parquet"));
}

void Exp2LocalFileConnMgr::_on_nav_element_selected(const VMRDirectoryTreeElement::Ptr &element)
{
    if (!element)
        return;
    _update_conn_conf(element->key);
    selected_key_widget_mgr->show(_create_default_selected_path(*element));
    // Read back from the field rather than taken from the element, as the two can differ: the
    // folder "/data" may be shown as "/data/out.csv".
    shown_from_tree(selected_key_widget_mgr->selected_key());
    action_buttons_widget_mgr->show();
    // Shows defaults while the preview runs. _on_preview_ready() later replaces them with the
    // counts or hides the pane; without a preview the pane is hidden again just below.
    sampling_settings_widget_mgr->show_default();
    if (_preview_allowed_for(element->key, element->is_folder)) {
        // The preview gets the element's own key, not the field's text, which may carry an added
        // name or suffix.
        preview_widget_mgr->start_preview(preview_conn_conf, element->key);
    } else {
        preview_widget_mgr->hide();
        sampling_settings_widget_mgr->hide();
    }
}

void Exp2LocalFileConnMgr::_preview_typed_key(const QString &key)
{
    const QFileInfo info(key);
    // isFile() is false for a folder and for a path that does not exist, so a half-typed path
    // simply clears the preview. A link to a file counts as a file.
    if (info.isFile() && _preview_allowed_for(key, false)) {
        preview_widget_mgr->start_preview(preview_conn_conf, key);
    } else {
        preview_widget_mgr->hide();
        sampling_settings_widget_mgr->hide();
    }
}

void Exp2LocalFileConnMgr::_on_nav_element_double_clicked(const VMRDirectoryTreeElement::Ptr &element)
{
    if (!element || element->is_folder)
        return;
    // Only a load task asks _loads_here(), which may show an error or open the file on the
    // desktop. It comes before the configuration is touched, so a file turned away here leaves the
    // earlier path in place.
    if (explore2_task->load() && !_loads_here(element->key))
        return;
    _update_conn_conf(element->key);
    // One settings object supplies both the engine configuration and the sampling part of the
    // result, which keeps the two in agreement.
    auto sampling = std::make_shared<velmoracore::SamplingSettings>();
    explore2_result = std::make_shared<Explore2Result>(conn_conf_for_double_click(), region, node,
                                                       std::make_shared<velmoracore::EngConf>(sampling->create_eng_conf()),
                                                       sampling);
    // The result is stored first, because listeners receive only this manager and have to find it
    // there.
    events->on_connection_ok(this);
}

void Exp2LocalFileConnMgr::_try_opening_other_file_type(const QString &path)
{
    open_document_or_tell(alerts->parent.data(), path);
}

// The velmora:: prefix is required: the bare name would find this member and call itself without
// end.
QString Exp2LocalFileConnMgr::could_not_open_text(const QString &path) { return velmora::could_not_open_text(path); }

void Exp2LocalFileConnMgr::_on_preview_ready(bool has_df, const std::optional<QString> &key,
                                             std::optional<std::int64_t> sample_rows,
                                             std::optional<std::int64_t> total_rows,
                                             std::optional<std::int64_t> total_size_in_bytes,
                                             bool total_rows_estimated)
{
    logger.debug(QStringLiteral("Local _on_review_ready has_df : ") + (has_df ? QStringLiteral("True") : QStringLiteral("False")) +
                 QStringLiteral(" - sample_rows: ") + opt_text(sample_rows) + QStringLiteral(" - total_rows : ") +
                 opt_text(total_rows) + QStringLiteral(" - total_size_in_bytes: ") + opt_text(total_size_in_bytes));
    // Counts are shown only when there is data and the task does not write. In every other case
    // the pane is hidden, including the defaults put up at selection.
    if (has_df && !explore2_task->can_write()) {
        sampling_settings_widget_mgr->show(nullptr, sample_rows, total_rows, total_size_in_bytes);
        counted(key);
        tree_nav_widget_mgr->set_total_rows(key, total_rows, total_rows_estimated, total_size_in_bytes);
    } else {
        sampling_settings_widget_mgr->hide();
    }
    // Independent of has_df: a preview that brought no data still scrolls the tree to its key, if
    // it names one.
    if (key)
        _make_selected_nav_element_visible_on_tree(*key);
}

void Exp2LocalFileConnMgr::_on_preview_failed()
{
    // The preview pane says why; there are no rows to count.
    sampling_settings_widget_mgr->hide();
}

void Exp2LocalFileConnMgr::_make_selected_nav_element_visible_on_tree(const QString &key)
{
    tree_nav_widget_mgr->scroll_to_path_later(key);
}

void Exp2LocalFileConnMgr::_on_ok()
{
    // An empty key ends here with a message and no event.
    const QString key = key_for_ok_of(*this);
    if (key.isEmpty()) {
        alerts->error(QString::fromUtf8(SELECT_FILE_OR_FOLDER_MSG), {.user_error = true});
        return;
    }
    // Other tasks skip both checks, so a folder can go on as the chosen target.
    if (explore2_task->load()) {
        // A folder is not something to load, nor to hand to the desktop.
        if (QFileInfo(key).isDir()) {
            alerts->error(QString::fromUtf8(SELECT_FILE_TO_LOAD_MSG), {.user_error = true});
            return;
        }
        if (!_loads_here(key))
            return;
    }
    announce_ok_of(*this, key);
}

// The refusal is tested first so that a refused path never reaches the desktop call further down.
// An empty reason means there is no refusal.
bool Exp2LocalFileConnMgr::_loads_here(const QString &path)
{
    // A device or a pipe is neither data nor a document: no program is handed one.
    if (const QString why = velmoracore::LocalFile::refusal_to_read(path); !why.isEmpty()) {
        alerts->error(why, {.user_error = true});
        return false;
    }
    if (velmoracore::LocalFile::can_app_open(path))
        return true;
    // Handing the file to the desktop still returns false, so neither OK nor a double click goes
    // on to announce a connection for it.
    _try_opening_other_file_type(path);
    return false;
}

void Exp2LocalFileConnMgr::_on_cancel() { events->on_connection_cancel(this); }

// This and the delete request below go straight to the tree's manager, so neither may arrive
// before _set_up() has created it.
void Exp2LocalFileConnMgr::on_new_folder() { tree_nav_widget_mgr->on_new_folder(); }

void Exp2LocalFileConnMgr::on_nav_tree_item_delete_request() { tree_nav_widget_mgr->on_nav_tree_item_delete_request(); }

} // namespace velmora
