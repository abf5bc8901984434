#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/local_file_meta_tree.h"
#include "core/os/local_file.h"
#include "explorer/source_hierarchy_browsing/tree_nav_widget_mgr.h"

#include <QFileSystemWatcher>
#include <QSet>
#include <QTimer>

#include <memory>

namespace velmora {

// Lists one local folder the tree shows already, off the UI thread and without the
// application's own files, and works out what differs from its rows as they were (rows);
// with whole, the listing replaces the rows.
class ListLocalFolderThread : public VMRThread {
    Q_OBJECT
public:
    ListLocalFolderThread(QObject *parent, velmoracore::LocalFileMetaTree tree, QString folder, QPersistentModelIndex row,
                          bool local_times, std::vector<LevelStamp> rows, bool whole);

    const velmoracore::LocalFileMetaTree tree;
    const QString folder;
    // The folder's row; read on the UI thread only.
    const QPersistentModelIndex row;
    const bool local_times;
    const std::vector<LevelStamp> rows;
    const bool whole;
    LevelChanges changes;

    void purge_payload() override { changes = LevelChanges(); }

protected:
    void _run() override;
};

// The local disk's tree: one folder level per listing, opened at ~/velmora/samples/data; a
// folder's first listing is on the UI thread. Failures of the disk are shown and logged; the
// tree then stays. A listed folder is watched: what is written into it or removed from it (a
// saved worksheet, an export, another program's file) shows without a reload, listed in a
// task and applied as what differs. The application's own auto-save files are never listed.
class LocalFileTreeNavWidgetMgr : public TreeNavWidgetMgr {
public:
    // Changes to a folder are gathered this long before it is listed again: a save writes a
    // temporary file and renames it.
    static constexpr int RELIST_DELAY_MSEC = 150;

    LocalFileTreeNavWidgetMgr(velmoracore::ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget);

    velmoracore::LocalFile local_file;
    velmoracore::LocalFileMetaTree local_file_meta_tree;

    void initialize();
    void refresh() override;
    void _register_widget_events() override;
    void _on_load_elements(const QString &prefix, const QString &element_uuid);
    // False when the folder could not be listed (shown and logged; nothing bound).
    bool _load_tree_view_elements(const QString &prefix = QString(), const std::optional<QString> &element_uuid = std::nullopt);
    void _go_to_initial_path();
    bool _go_to_path(const QString &path);
    void _create_new_folder(const QString &path, const QString &root_path,
                            const std::optional<QString> &root_element_uuid = std::nullopt) override;
    void _on_delete_accepted(const QString &key, bool is_folder) override;
    bool _is_protected_element(const ElementPtr &element) const override;
    bool _listing_times_local() const override { return !local_file_meta_tree.get_dates_in_utc; }
    void _relist_listed_folder(const ElementPtr &element, const QModelIndex &row) override;
    bool _relist_on_show() const override { return true; }
    // Takes the application's own files (auto-save files) out of a listing of folder.
    static void drop_own_files(QList<velmoracore::ObjectStorageMeta> &listing, const QString &folder);
    // Relistings started and not yet applied (tests wait on it).
    int relists_running() const { return static_cast<int>(m_relisting.size()); }

private:
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    QTimer m_relist_timer;
    QSet<QString> m_changed_folders;
    // Folders with a relisting under way; a change meanwhile lists them once more after it.
    QSet<QString> m_relisting;
    QSet<QString> m_relist_again;
    // Folders whose rows did not match their changes: listed whole next time.
    QSet<QString> m_relist_whole;
    void _on_folder_changed(const QString &folder);
    void _relist_changed_folders();
    void _on_folder_relisted(ListLocalFolderThread *task);
};

} // namespace velmora
