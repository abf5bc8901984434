/*
 * Listings reach the tree by two paths. Opening a folder, creating one or refreshing reads the
 * disk at once, binds the rows and starts watching the folder; a change reported by the watcher is
 * gathered by a timer and listed again in a ListLocalFolderThread, whose result is applied to the
 * existing rows. The sets of folder keys tie the second path together: they allow one running task
 * per folder, remember changes that arrive during it, and mark folders whose next listing must
 * replace all rows. These sets are touched on the UI thread, while the task works on its own
 * copies.
 */
#include "explorer/source_hierarchy_browsing/local_file_tree_nav_widget_mgr.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

namespace velmora {

ListLocalFolderThread::ListLocalFolderThread(QObject *parent, velmoracore::LocalFileMetaTree tree, QString folder,
                                             QPersistentModelIndex row, bool local_times, std::vector<LevelStamp> rows,
                                             bool whole)
    : VMRThread(parent), tree(std::move(tree)), folder(std::move(folder)), row(std::move(row)),
      local_times(local_times), rows(std::move(rows)), whole(whole)
{
}

void ListLocalFolderThread::_run()
{
    // The body uses the task's own fields and static helpers, not the manager or the widget,
    // because it runs off the UI thread.
    QList<velmoracore::ObjectStorageMeta> listing;
    try {
        listing = tree.get_tree(folder);
    } catch (const velmoracore::VMRError &e) {
        // Gone or refused meanwhile: the handler says so, the tree stays.
        op_result = velmoracore::OPResult::fail(e.message());
        return;
    }
    LocalFileTreeNavWidgetMgr::drop_own_files(listing, folder);
    // Converted here too, so the UI thread is left with applying the result. The elements are then
    // either handed over as the full level or compared with the stamps taken when the task was
    // made.
    std::vector<VMRDirectoryTreeElement::Ptr> elements = TreeNavWidgetMgr::convert_listing(listing, local_times);
    if (whole)
        changes.whole = std::move(elements);
    else
        changes = LevelChanges::between(rows, std::move(elements));
}

// Edits the listing in place. Folders always stay, whatever their name. A file with the
// APP_FILE_TYPE ending is dropped in the auto-save folder but kept in every other folder, where it
// is a worksheet the user saved. Both paths are cleaned before the comparison, so "/a/b/" and
// "/a/b" count as the same folder.
void LocalFileTreeNavWidgetMgr::drop_own_files(QList<velmoracore::ObjectStorageMeta> &listing, const QString &folder)
{
    // Worksheets never saved keep theirs in a folder of their own.
    const bool autosave_folder = QDir::cleanPath(folder) == QDir::cleanPath(velmoracore::CoreDef::AUTOSAVE_PATH());
    listing.removeIf([autosave_folder](const velmoracore::ObjectStorageMeta &m) {
        return !m.is_folder && (velmoracore::CoreDef::is_autosave_file_name(m.name) ||
                                (autosave_folder && m.name.endsWith(velmoracore::CoreDef::APP_FILE_TYPE)));
    });
}

LocalFileTreeNavWidgetMgr::LocalFileTreeNavWidgetMgr(velmoracore::ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget)
    : TreeNavWidgetMgr(std::move(conn_conf), tree_nav_widget), local_file_meta_tree(0, false),
      m_watcher(std::make_unique<QFileSystemWatcher>())
{
    // Single shot, and started anew by each change: with a delay of 150 ms, changes at 0 ms and
    // 100 ms lead to one relisting at about 250 ms.
    m_relist_timer.setSingleShot(true);
    m_relist_timer.setInterval(RELIST_DELAY_MSEC);
    // The watcher serves as context of both connections, so neither lambda, which uses this, can
    // run once the watcher is destroyed with the manager.
    QObject::connect(&m_relist_timer, &QTimer::timeout, m_watcher.get(), [this] { _relist_changed_folders(); });
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, m_watcher.get(),
                     [this](const QString &folder) { _on_folder_changed(folder); });
}

void LocalFileTreeNavWidgetMgr::initialize()
{
    // The top level must be bound first, since going to a path needs rows to start from.
    _load_tree_view_elements();
    _go_to_initial_path();
}

void LocalFileTreeNavWidgetMgr::refresh()
{
    // The folders listed anew are watched anew.
    if (const QStringList watched = m_watcher->directories(); !watched.isEmpty())
        m_watcher->removePaths(watched);
    _load_tree_view_elements();
}

void LocalFileTreeNavWidgetMgr::_on_folder_changed(const QString &folder)
{
    // A set, so a folder reported several times within the delay is listed once.
    m_changed_folders.insert(folder);
    m_relist_timer.start();
}

void LocalFileTreeNavWidgetMgr::_relist_changed_folders()
{
    // The set is emptied before the loop, so a folder reported from here on belongs to the next
    // round and is not lost.
    const QSet<QString> folders = std::exchange(m_changed_folders, {});
    for (const QString &folder : folders) {
        // A folder that is gone is listed with its parent, which was watched too.
        if (QFileInfo(folder).isDir())
            relist_folder(folder);
    }
}

void LocalFileTreeNavWidgetMgr::_relist_listed_folder(const ElementPtr &element, const QModelIndex &row_now)
{
    if (!tree_nav_widget || !element)
        return;
    // Two tasks for one folder could finish in either order and apply an older listing last. A
    // change during a running task is therefore only noted, and _on_folder_relisted starts the
    // next one; three such changes still cost one more listing.
    if (m_relisting.contains(element->key)) {
        m_relist_again.insert(element->key);
        return;
    }
    // remove() reports whether the mark was set and clears it, so one mismatch leads to one whole
    // listing.
    const bool whole = m_relist_whole.remove(element->key);
    // Persistent, because rows may be inserted or removed above this one while the task runs; a
    // plain index would then point to another row.
    const QPersistentModelIndex row(row_now.siblingAtColumn(0));
    auto *task = new ListLocalFolderThread(tree_nav_widget, local_file_meta_tree, element->key, row,
                                           _listing_times_local(),
                                           whole ? std::vector<LevelStamp>() : tree_nav_widget->level_stamps(row), whole);
    // Marked before the start, so the completion handler finds the entry to remove.
    m_relisting.insert(element->key);
    try {
        thread_manager.start_thread(task, [this](VMRThread *t) { _on_folder_relisted(static_cast<ListLocalFolderThread *>(t)); });
    } catch (...) {
        // No completion will come for a task that did not start; leaving the key here would block
        // every later relisting of the folder.
        m_relisting.remove(element->key);
        logger.error(QStringLiteral("Could not start listing the folder ") + element->key, true);
    }
}

void LocalFileTreeNavWidgetMgr::_on_folder_relisted(ListLocalFolderThread *task)
{
    // Cleared first, on success and failure alike, as the relist_folder call below would otherwise
    // only queue itself again.
    m_relisting.remove(task->folder);
    if (!tree_nav_widget)
        return;
    if (!task->success()) {
        // A folder gone meanwhile is listed with its parent, which was watched too.
        logger.warning(QStringLiteral("Could not list the folder ") + task->folder + QStringLiteral(" again: ") +
                       task->op_result.msg.value_or(QString()));
    } else if (!tree_nav_widget->apply_level_changes(task->row, std::move(task->changes)) && !task->whole) {
        // The rows changed meanwhile (or are not in the listing's order): listed whole once more.
        m_relist_whole.insert(task->folder);
        // Both marks are needed: this one brings the next listing about, the other makes it whole.
        // A whole listing that cannot be applied is not repeated, which keeps this from looping.
        m_relist_again.insert(task->folder);
    }
    if (m_relist_again.remove(task->folder))
        relist_folder(task->folder);
}

void LocalFileTreeNavWidgetMgr::_register_widget_events()
{
    _connect_load_elements([this](const QString &prefix, const QString &uuid) { _on_load_elements(prefix, uuid); });
}

void LocalFileTreeNavWidgetMgr::_on_load_elements(const QString &prefix, const QString &element_uuid)
{
    _load_tree_view_elements(prefix, element_uuid);
}

bool LocalFileTreeNavWidgetMgr::_load_tree_view_elements(const QString &prefix, const std::optional<QString> &element_uuid)
{
    if (!tree_nav_widget)
        return false;
    QList<velmoracore::ObjectStorageMeta> listing;
    try {
        listing = local_file_meta_tree.get_tree(prefix);
        // Own files are dropped before binding here as well, so both listing paths show the same
        // rows.
        drop_own_files(listing, prefix);
    } catch (const velmoracore::VMRError &e) {
        logger.error(QStringLiteral("Could not list the folder ") + prefix, true);
        alerts.error(e.message(), {.exc_info = true});
        return false;
    }
    if (!tree_nav_widget->bind_elements(_convert_to_tree_element_list(listing), element_uuid))
        return false;
    // Watched only after its rows were bound. The top level has an empty prefix and no folder on
    // disk to watch, and a folder opened twice is added once.
    if (!prefix.isEmpty() && !m_watcher->directories().contains(prefix))
        m_watcher->addPath(prefix);
    return true;
}

bool LocalFileTreeNavWidgetMgr::_go_to_path(const QString &path)
{
    return tree_nav_widget && tree_nav_widget->go_to_path(path);
}

void LocalFileTreeNavWidgetMgr::_go_to_initial_path()
{
    // Each step is tried only when the one before it succeeded, so with no samples folder the walk
    // ends at the product folder.
    const QString home = QDir::homePath();
    if (!_go_to_path(home))
        return;
    // The product folder is the working folder, ~/velmora; the view scrolls to its row.
    const QString product = velmoracore::CoreDef::WORKING_DIR();
    if (_go_to_path(product)) {
        const QString samples = QDir(product).filePath(QStringLiteral("samples"));
        if (_go_to_path(samples))
            _go_to_path(QDir(samples).filePath(QStringLiteral("data")));
    }
    if (!product.isEmpty() && tree_nav_widget)
        tree_nav_widget->scroll_to_path(product);
}

void LocalFileTreeNavWidgetMgr::_create_new_folder(const QString &path, const QString &root_path,
                                                   const std::optional<QString> &root_element_uuid)
{
    const velmoracore::OPResult result = velmoracore::LocalFile::create_folder(path);
    if (!result.success) {
        const QString msg = result.msg.value_or(QStringLiteral("Could not create the folder ") + path);
        logger.error(msg);
        alerts.error(msg, {.details = result.details});
        return;
    }
    // Listed as the tree shows it: a folder key carries no trailing "/".
    const QString listed = root_path.size() > 1 && root_path.endsWith(QLatin1Char('/')) ? root_path.chopped(1) : root_path;
    // For example "/home/u/velmora/" becomes "/home/u/velmora", while "/" is kept because of the
    // size check.
    std::optional<QString> under = root_element_uuid;
    // Nothing selected over the made-up top level (home, root): the target is the root's own
    // row, which is relisted, so the tree keeps its starting points.
    if (!under && tree_nav_widget && tree_nav_widget->model()) {
        const ElementPtr row = Exp2TreeNavWidget::element_at(tree_nav_widget->model()->find_by_key(listed));
        if (row && row->is_folder)
            under = row->uuid;
    }
    _load_tree_view_elements(listed, under);
}

void LocalFileTreeNavWidgetMgr::_on_delete_accepted(const QString &key, bool is_folder)
{
    const velmoracore::OPResult result = velmoracore::LocalFile::delete_keys(QStringList{key}, is_folder);
    if (!result.success) {
        const QString msg = result.msg.value_or(QStringLiteral("Could not delete ") + key);
        logger.error(msg);
        alerts.error(msg, {.details = result.details});
        return;
    }
    // The row goes only after the disk confirmed the deletion; on failure the method has returned
    // above and the row stays.
    if (tree_nav_widget)
        tree_nav_widget->delete_element(key);
    logger.info(QStringLiteral("Deleted file/folder: ") + key);
}

bool LocalFileTreeNavWidgetMgr::_is_protected_element(const ElementPtr &element) const
{
    // Only the made-up top-level entries (home, root) have no holding folder.
    return element && element->prefix.isEmpty();
}

} // namespace velmora
