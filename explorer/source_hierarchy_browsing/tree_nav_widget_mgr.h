#pragma once

#include "app/alerts/msg_box.h"
#include "app/job_coordination/thread_manager.h"
#include "core/cloud/api/api_def.h"
#include "core/data/conn_conf.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"

#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

namespace velmoracore {
class APIManager;
class Logger;
}

namespace velmora {

// The manager behind one file tree widget: decides what is listed, turns storage listings into
// tree elements, asks for a new folder's name and confirms deletions; the subclass does the
// work. Built in two phases by make_tree_nav_widget_mgr, so that the subclass's hooks run.
// UI thread only.
class TreeNavWidgetMgr {
public:
    using ElementPtr = VMRDirectoryTreeElement::Ptr;

    TreeNavWidgetMgr(velmoracore::ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget);
    // Ends the load subscription: a manager that is gone is never called.
    virtual ~TreeNavWidgetMgr();
    TreeNavWidgetMgr(const TreeNavWidgetMgr &) = delete;
    TreeNavWidgetMgr &operator=(const TreeNavWidgetMgr &) = delete;

    velmoracore::ConnConfPtr conn_conf;
    QPointer<Exp2TreeNavWidget> tree_nav_widget;
    velmoracore::Logger &logger;
    ThreadManager thread_manager;
    velmoracore::APIManager &api_manager;
    MsgBox alerts;

    // The second phase of construction.
    virtual void _setup();

    virtual std::optional<QString> get_default_prefix() const;
    virtual void _register_widget_events() = 0;
    virtual void refresh() = 0;
    // Folders first (stable, in place), a "Loading..." child under every folder not loaded.
    std::vector<ElementPtr> _convert_to_tree_element_list(QList<velmoracore::ObjectStorageMeta> &cloud_node_file_meta_list);
    // The same, callable from a task: times shown as local when local_times.
    static std::vector<ElementPtr> convert_listing(QList<velmoracore::ObjectStorageMeta> &meta_list, bool local_times);
    void on_new_folder();
    virtual void _create_new_folder(const QString &path, const QString &root_path,
                                    const std::optional<QString> &root_element_uuid = std::nullopt) = 0;
    void on_nav_tree_item_delete_request();
    virtual void _on_delete_accepted(const QString &key, bool is_folder) = 0;
    // estimated: the count is scaled from the first rows, and shown as such.
    // size: the file's size the preview read (the row shows it with the count).
    void set_total_rows(const std::optional<QString> &key, std::optional<qint64> total_rows, bool estimated = false,
                        std::optional<qint64> size = std::nullopt);
    // Scrolls the tree to key after delay_msecs, once the preview's layout has settled; a tree
    // torn down within the delay drops the scroll.
    void scroll_to_path_later(const QString &key, int delay_msecs = 100);
    static void scroll_to_path_later(Exp2TreeNavWidget *tree, const QString &key, int delay_msecs = 100);

    // Lists a folder shown in the tree again (the whole tree for its root); a folder that is
    // not listed yet, or not in the tree, is left for its first expansion. False when nothing
    // was asked for.
    bool relist_folder(const QString &folder);
    // Lists a folder already listed in the tree again; by default as its first listing was.
    virtual void _relist_listed_folder(const ElementPtr &element, const QModelIndex &row);

    // Whether this kind of tree deletes at all; asked before any confirmation.
    virtual bool _delete_key_allowed() const { return true; }
    // An entry the tree makes up itself, which is never deleted (the local home and root).
    virtual bool _is_protected_element(const ElementPtr &element) const;
    // Whether the listings' times are the local wall clock (some as fixed-offset times),
    // shown without a zone as local times are.
    virtual bool _listing_times_local() const { return false; }
    // Whether a file row shown lists its folder again, so that a file changed since its
    // listing shows its size, time and count as they are now (no folder event tells of it).
    virtual bool _relist_on_show() const { return false; }

    // Why a new folder's name is refused (empty when it is accepted).
    static QString refuse_folder_name(const QString &name, const QString &target);
    // target (ending in "/") joined with name.
    static QString join_folder_path(const QString &target, const QString &name);

protected:
    // Subscribes handler to the widget's load requests for this manager's lifetime.
    void _connect_load_elements(std::function<void(const QString &, const QString &)> handler);
    QMetaObject::Connection m_load_connection;
    QMetaObject::Connection m_transfer_connection;
    QMetaObject::Connection m_shown_connection;
};

// Constructs a manager and runs its second phase.
template <class T, class... Args>
std::unique_ptr<T> make_tree_nav_widget_mgr(Args &&...args)
{
    auto mgr = std::make_unique<T>(std::forward<Args>(args)...);
    mgr->_setup();
    return mgr;
}

} // namespace velmora
