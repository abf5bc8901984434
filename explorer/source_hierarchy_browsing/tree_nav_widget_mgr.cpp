/*
 * Shared behaviour of the storage trees: it wires a manager to its tree widget, turns listings
 * into tree elements and guides the user through creating and deleting entries. _setup connects
 * the events; load requests then go to the handler the subclass registers, and finished transfers
 * or selected files lead to relist_folder, which picks between a full refresh and one folder's
 * level. The dialogs only check and confirm, then hand over to _create_new_folder or
 * _on_delete_accepted. The widget may disappear before the manager, so its pointer is tested
 * before use.
 */
#include "explorer/source_hierarchy_browsing/tree_nav_widget_mgr.h"

#include "core/data/conn_conf.h"

#include "core/cloud/file_transfer_def.h"

#include "app/runtime_snapshot/app_state.h"

#include "core/base/log_manager.h"
#include "core/cloud/api/api_manager.h"

#include <QDir>
#include <QInputDialog>
#include <QTimer>

#include <algorithm>

namespace velmora {

using velmoracore::ObjectStorageMeta;
using velmoracore::StorageMetaChildrenLoadStatus;

TreeNavWidgetMgr::TreeNavWidgetMgr(velmoracore::ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget)
    : conn_conf(std::move(conn_conf)), tree_nav_widget(tree_nav_widget), logger(velmoracore::get_logger()),
      api_manager(velmoracore::api_manager_glbl()), alerts(tree_nav_widget)
{
}

TreeNavWidgetMgr::~TreeNavWidgetMgr()
{
    // The handlers hold this but are bound to the widget, which can outlive the manager, for
    // instance when another manager takes over. Without these calls a later signal would reach a
    // destroyed object.
    QObject::disconnect(m_transfer_connection);
    QObject::disconnect(m_shown_connection);
    if (tree_nav_widget)
        tree_nav_widget->events->disconnect_load_elements(m_load_connection);
}

// Must be called on the finished object, not from the base constructor: the virtual calls in here
// would not reach the subclass from there.
void TreeNavWidgetMgr::_setup()
{
    _register_widget_events();
    // A transfer into a folder of this kind of storage lists that folder again where shown.
    if (tree_nav_widget)
        m_transfer_connection = runtime_snapshot_glbl().signals->connect_to_on_file_transfer_finished(
            tree_nav_widget, [this](const velmoracore::FileTransferDefPtr &def) {
                // Only the kind of storage is compared, not the account or bucket; relist_folder
                // then ignores a path this tree does not show.
                if (def && def->target_conn_conf && conn_conf && def->target_conn_conf->conn_type == conn_conf->conn_type)
                    relist_folder(def->target_folder_path);
            });
    // Selecting a file relists the folder that holds it: "/a/b.csv" gives "/a", "/b.csv" gives
    // "/", and a key without a slash gives nothing.
    if (tree_nav_widget && _relist_on_show())
        m_shown_connection = tree_nav_widget->events->connect_nav_element_selected(
            tree_nav_widget, [this](const ElementPtr &e) {
                // Listed off the UI thread; only the rows that changed are redrawn.
                if (e && !e->is_folder && !e->key.isEmpty())
                    if (const qsizetype cut = e->key.lastIndexOf(QLatin1Char('/')); cut >= 0)
                        relist_folder(cut == 0 ? QStringLiteral("/") : e->key.left(cut));
            });
}

// Returns true when a refresh or relisting was asked for, not when it has finished. False means
// there is nothing to renew: no widget or model, an empty path, a folder without a row, or one
// whose children were not loaded yet.
bool TreeNavWidgetMgr::relist_folder(const QString &folder)
{
    if (!tree_nav_widget || folder.isEmpty())
        return false;
    VMRDirectoryTreeModel *model = tree_nav_widget->model();
    if (!model)
        return false;
    // Trailing slashes are cut so that "data//" and "data" lead to the same row; a lone "/" is
    // kept.
    QString bare = folder;
    while (bare.size() > 1 && bare.endsWith(QLatin1Char('/')))
        bare.chop(1);
    const QString root = tree_nav_widget->root_path();
    // The root has no row to relist below, so the whole tree is refreshed. It is compared with and
    // without the ending slash: "data" matches a root of "data/".
    if (bare == root || bare + QLatin1Char('/') == root || bare == QLatin1String("/")) {
        refresh();
        return true;
    }
    // Some trees key their folders with an ending slash and some without, so both spellings are
    // looked up. A file that happens to have the key is passed over.
    for (const QString &key : {bare, bare + QLatin1Char('/')}) {
        const QModelIndex row = model->find_by_key(key);
        const ElementPtr element = Exp2TreeNavWidget::element_at(row);
        if (element && element->is_folder) {
            if (!element->children_loaded)
                return false;
            _relist_listed_folder(element, row);
            return true;
        }
    }
    return false;
}

// The default sends the folder through the same load request as opening it; a subclass can
// override this to list in its own way.
void TreeNavWidgetMgr::_relist_listed_folder(const ElementPtr &element, const QModelIndex &)
{
    if (tree_nav_widget && element)
        tree_nav_widget->_load_elements(element->key, element->uuid);
}

std::optional<QString> TreeNavWidgetMgr::get_default_prefix() const { return std::nullopt; }

void TreeNavWidgetMgr::_connect_load_elements(std::function<void(const QString &, const QString &)> handler)
{
    // A manager holds one load handler at a time; the former one is ended first, or each request
    // would be served twice.
    if (tree_nav_widget)
        tree_nav_widget->events->disconnect_load_elements(m_load_connection);
    m_load_connection = tree_nav_widget->events->connect_load_elements(tree_nav_widget, std::move(handler));
}

std::vector<TreeNavWidgetMgr::ElementPtr>
TreeNavWidgetMgr::_convert_to_tree_element_list(QList<ObjectStorageMeta> &cloud_node_file_meta_list)
{
    return convert_listing(cloud_node_file_meta_list, _listing_times_local());
}

std::vector<TreeNavWidgetMgr::ElementPtr> TreeNavWidgetMgr::convert_listing(QList<ObjectStorageMeta> &cloud_node_file_meta_list,
                                                                            bool local_times)
{
    // Folders move to the front and both groups keep their order: b.txt, x/, a.txt, y/ becomes x/,
    // y/, b.txt, a.txt. The caller's list itself is reordered.
    std::stable_partition(cloud_node_file_meta_list.begin(), cloud_node_file_meta_list.end(),
                          [](const ObjectStorageMeta &m) { return m.is_folder; });
    std::vector<ElementPtr> out;
    out.reserve(cloud_node_file_meta_list.size());
    for (ObjectStorageMeta &m : cloud_node_file_meta_list) {
        std::vector<ElementPtr> subs;
        const bool loaded = m.is_folder && m.children_loaded == StorageMetaChildrenLoadStatus::LOADED;
        // A folder not listed yet gets one dummy child, which sets it apart from a loaded folder
        // that is empty and has no children. Loaded folders are converted recursively, with the
        // same rules at each depth.
        if (m.is_folder) {
            if (loaded)
                subs = convert_listing(m.children, local_times);
            else
                subs.push_back(VMRDirectoryTreeElement::dummy_element());
        }
        out.push_back(std::make_shared<VMRDirectoryTreeElement>(m.name, m.key, m.prefix, m.size, m.is_folder,
                                                                m.last_modified, std::move(subs), loaded, std::nullopt,
                                                                false, local_times));
    }
    return out;
}

QString TreeNavWidgetMgr::join_folder_path(const QString &target, const QString &name)
{
    // Both "/a" and "/a/" with the name "b" give "/a/b".
    return target.endsWith(QLatin1Char('/')) ? target + name : target + QLatin1Char('/') + name;
}

// Returns the message to show, or an empty string when the name is accepted. The name is trimmed
// for the emptiness test only; spaces around an accepted name are kept.
QString TreeNavWidgetMgr::refuse_folder_name(const QString &name, const QString &target)
{
    if (name.trimmed().isEmpty())
        return QStringLiteral("Please enter a name for the new folder.");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("\"%1\" cannot be the name of a folder.").arg(name);
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("A folder name cannot hold \"/\" or \"\\\": %1").arg(name);
    // A last check on the resulting path, whatever the name tests above let through. With target
    // "/a/b/" and name "c", inside is "/a/b/" and joined is "/a/b/c", which starts with it and is
    // longer. The slash at the end of inside matters: without it "/a/bc" would pass as lying in
    // "/a/b".
    const QString base = QDir::cleanPath(target);
    const QString joined = QDir::cleanPath(join_folder_path(target, name));
    const QString inside = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (!joined.startsWith(inside) || joined.size() <= inside.size())
        return QStringLiteral("The folder \"%1\" would not be inside %2").arg(name, target);
    return {};
}

void TreeNavWidgetMgr::on_new_folder()
{
    if (!tree_nav_widget)
        return;
    // With nothing selected the folder goes under the root. A selected folder is itself the
    // target, and a selected file stands for the folder that holds it.
    QString target = tree_nav_widget->root_path();
    std::optional<QString> root_element_uuid;
    if (const ElementPtr selected = tree_nav_widget->selected_element()) {
        if (selected->is_folder) {
            target = selected->key;
            root_element_uuid = selected->uuid;
        } else {
            const int cut = selected->key.lastIndexOf(QLatin1Char('/'));
            // "/x.csv" gives "/" and "/data/x.csv" gives "/data"; the slash at the end is added
            // below.
            target = cut < 0 ? QString() : cut == 0 ? QStringLiteral("/") : selected->key.left(cut);
            // The folder element whose children show the file; none at the top level.
            const ElementPtr holder = Exp2TreeNavWidget::element_at(tree_nav_widget->navigate_tree_view->currentIndex().parent());
            if (holder)
                root_element_uuid = holder->uuid;
        }
    }
    if (!target.endsWith(QLatin1Char('/')))
        target += QLatin1Char('/');
    QString name = QStringLiteral("New_Folder");
    // Asks until the name is accepted or the dialog is cancelled. name keeps the refused text, so
    // the user can correct it instead of typing it again.
    for (;;) {
        bool ok = false;
        name = QInputDialog::getText(tree_nav_widget, QStringLiteral("Create new folder"),
                                     QStringLiteral("Create New Folder under : \n ") + target, QLineEdit::Normal, name, &ok);
        // The dialog runs its own event loop, in which the widget can be destroyed, so it is
        // tested again before each further use.
        if (!ok || !tree_nav_widget)
            return;
        const QString refused = refuse_folder_name(name, target);
        if (refused.isEmpty())
            break;
        alerts.error(refused, {.user_error = true});
    }
    const QString path = join_folder_path(target, name);
    logger.debug(QStringLiteral("full_path: ") + path);
    _create_new_folder(path, target, root_element_uuid);
}

bool TreeNavWidgetMgr::_is_protected_element(const ElementPtr &) const { return false; }

void TreeNavWidgetMgr::on_nav_tree_item_delete_request()
{
    logger.debug(QStringLiteral("on_nav_tree_item_delete"));
    if (!tree_nav_widget)
        return;
    const ElementPtr selected = tree_nav_widget->selected_element();
    if (!selected) {
        alerts.information(QStringLiteral("Please select an item to delete"));
        return;
    }
    // Both refusals come before the question, so the user is not asked to confirm something that
    // will not be done.
    if (!_delete_key_allowed()) {
        alerts.information(QStringLiteral("Files and folders cannot be deleted here."));
        return;
    }
    if (_is_protected_element(selected)) {
        alerts.information(QStringLiteral("%1 cannot be deleted: it is one of the tree's starting points.").arg(selected->key));
        return;
    }
    const QString what = selected->is_folder ? QStringLiteral("all files and folders under:\n") + selected->key : selected->key;
    const auto answer = alerts.question(QStringLiteral("Are you sure to delete\n") + what,
                                        {.title = QStringLiteral("Confirm delete"),
                                         .buttons = QMessageBox::StandardButtons(alerts.Yes | alerts.No),
                                         .default_button = alerts.Yes});
    // answer can be empty, which counts as a no. What gets deleted is the element taken before the
    // question, even if the selection moved while the box was open.
    if (answer && *answer == alerts.Yes) {
        logger.debug(QStringLiteral("Yes Selected"));
        _on_delete_accepted(selected->key, selected->is_folder);
    } else {
        logger.debug(QStringLiteral("None Selected"));
    }
}

void TreeNavWidgetMgr::scroll_to_path_later(const QString &key, int delay_msecs)
{
    scroll_to_path_later(tree_nav_widget.data(), key, delay_msecs);
}

void TreeNavWidgetMgr::scroll_to_path_later(Exp2TreeNavWidget *tree_widget, const QString &key, int delay_msecs)
{
    // The static form uses nothing of the manager, so a pending scroll may outlast it. The tree is
    // the timer's context and is also tested in the lambda, so a tree destroyed during the delay
    // is not touched.
    QPointer<Exp2TreeNavWidget> tree(tree_widget);
    QTimer::singleShot(delay_msecs, tree.data(), [tree, key] {
        if (tree)
            tree->scroll_to_path(key);
    });
}

void TreeNavWidgetMgr::set_total_rows(const std::optional<QString> &key, std::optional<qint64> total_rows,
                                      bool estimated, std::optional<qint64> size)
{
    // A missing count leaves the row as it is, whereas a count of 0 is a real value and is passed
    // on.
    if (!key || !total_rows || !tree_nav_widget)
        return;
    tree_nav_widget->set_total_rows(*key, *total_rows, estimated, size);
}

} // namespace velmora
