#pragma once

#include "app/outline_structures/directory_tree.h"
#include "app/outline_structures/vmr_tree_view.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget_events.h"
#include "forms/hierarchy_browsing_form/hierarchy_browsing_form.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QItemSelectionModel>
#include <QPointer>
#include <QHash>
#include <QPersistentModelIndex>
#include <QTimer>
#include <QSet>
#include <QWidget>

#include <functional>

#include <memory>
#include <optional>
#include <vector>

namespace velmoracore {
class Logger;
}

class QLineEdit;

namespace velmora {

// One row of a listed folder as its relisting compares it.
struct LevelStamp {
    QString key;
    QString name;
    bool is_folder = false;
    std::optional<qint64> size;
    std::optional<QDateTime> last_modified;
};

// What differs between a folder's rows and a fresh listing of it. Any thread.
struct LevelChanges {
    QStringList removed;                                   // keys, in row order
    std::vector<VMRDirectoryTreeElement::Ptr> changed;     // fresh elements of kept rows that differ
    std::vector<VMRDirectoryTreeElement::Ptr> inserted;    // fresh elements, in listing order
    // The whole listing, kept when the kept rows do not come in the listing's order.
    std::optional<std::vector<VMRDirectoryTreeElement::Ptr>> whole;
    bool empty() const { return removed.isEmpty() && changed.empty() && inserted.empty() && !whole; }

    // listing: the fresh elements, folders first and by name as rows are ordered. Elements
    // not needed are dropped here (off the UI thread, for a task).
    static LevelChanges between(const std::vector<LevelStamp> &rows, std::vector<VMRDirectoryTreeElement::Ptr> listing);
    // The rows' order: folders first, then by the name's bytes.
    static bool sorts_before(bool a_folder, const QString &a_name, bool b_folder, const QString &b_name);
};

// The lazily loaded file and folder tree of the explorer's file pages. It never lists
// anything: a folder that needs its entries is announced through `events`, and the page's
// manager answers with bind_elements. UI thread only.
class Exp2TreeNavWidget : public QWidget {
    Q_OBJECT
public:
    using ElementPtr = VMRDirectoryTreeElement::Ptr;

    explicit Exp2TreeNavWidget(QWidget *parent);
    ~Exp2TreeNavWidget() override;

    velmoracore::Logger &logger;
    hierarchy_browsing_form_widget ui;
    VMRTreeView *navigate_tree_view = nullptr;
    std::unique_ptr<Exp2TreeNavWidgetEvents> events;

    void _create_tree_view();
    void hide();
    void display();
    void _create_event_handlers();
    void _on_tree_view_item_double_click(const QModelIndex &index);
    void _on_tree_view_expand(const QModelIndex &index);
    void _load_elements(const QString &prefix, const QString &element_uuid);
    void _item_selected(const ElementPtr &element);
    void _on_tree_view_item_click(const QModelIndex &index);
    // The view's current row is what the page shows (preview, path box, OK), whatever made it
    // current: a click, a double-click's first press, a key. It is shown once the double-click
    // time has passed without a second click, so what the selection opens (a preview) never
    // moves the rows under a double-click. The row then stays where it was clicked: where what
    // opened would cover it, the pane holding the tree keeps room for it, else it is scrolled
    // into view.
    void _on_click_released(const QModelIndex &index);
    // No row current or selected, and nothing shown for one (the page's panel was closed).
    void clear_current();
    // The user typed into the page's path box: a row clicked before is not shown over it.
    void drop_pending_show();
    // The page's path box, shown and handed the keys of a path typed while the tree has focus
    // ("/" or "~" first), where the view's own search would take a row for the typed text.
    std::function<QLineEdit *()> path_box_for_typing;
    // Highlights the listed row of the key as the one shown (the page shows it itself), or
    // clears the highlight when the key is not listed. A key in a folder not listed yet is
    // highlighted once the folders on its way are listed (they are opened for it).
    void mark_shown(const QString &key);
    // The key of the row last selected by a click (empty before one).
    const QString &clicked_key() const { return m_clicked_key; }
    // The current row's element; null with no current row or before the first binding.
    ElementPtr selected_element() const;
    // Without a parent uuid (none or empty) the elements become the whole tree (a new model);
    // otherwise the children of that element, which is then loaded. Announces completion
    // after the binding. A parent that is no longer in the model (the tree was listed anew
    // meanwhile) drops the listing: false, nothing bound, nothing announced. The folders that
    // were open in what the listing replaces open again as they come back, and so does the
    // current row.
    bool bind_elements(std::vector<ElementPtr> elements, const std::optional<QString> &parent_element_uuid = std::nullopt);
    // What a folder's rows were when a fresh listing of it was asked for (UI thread, one copy
    // of shared texts per row), in row order; empty when the folder is not listed.
    std::vector<LevelStamp> level_stamps(const QModelIndex &parent) const;
    // Applies what differs between a folder's rows and a fresh listing (worked out off the UI
    // thread by LevelChanges::between): rows gone are removed, new ones inserted, changed ones
    // redrawn, so kept rows keep their open folders, their counts and the selection, and the
    // row under the pointer (else the current row, else the top row) stays where it is on the
    // screen. Rows not where the changes expect them (the level changed meanwhile) take the
    // whole listing instead, when the changes carry it; otherwise false and nothing changes.
    // False too when the folder is no longer in the tree or not listed.
    // parent: the folder's row when the listing was asked for (a model replaced since leaves
    // it invalid).
    bool apply_level_changes(const QPersistentModelIndex &parent, LevelChanges changes);
    // Resizes the Name, Last Modified and Size columns once the event loop is free, so that a
    // burst of expansions resizes once.
    void _resize_columns_to_navigate_tree_view_contents();
    // Expands the row and every folder under it that is already listed; a folder not yet
    // listed under it stays closed rather than starting one listing per folder at once.
    void expand_listed_recursively(const QModelIndex &index);
    // The prefix of the first top-level element, or "/" when there is none or it is empty.
    QString root_path() const;
    // Expands the loaded row with that key (listing it when needed); false when not found.
    bool go_to_path(const QString &path);
    void scroll_to_path(const QString &path);
    void delete_element(const QString &key);
    // size: the file's size the count was read at; a row showing another takes it.
    void set_total_rows(const QString &key, qint64 total_rows, bool estimated = false,
                        std::optional<qint64> size = std::nullopt);

    // The view's model when it is a file tree model.
    VMRDirectoryTreeModel *model() const;
    // The element behind an index of the view's model, or null.
    static ElementPtr element_at(const QModelIndex &index);

protected:
    virtual void _resize_columns_now();
    // Widens the date and size columns to the rows shown, once per turn of the event loop.
    void _fit_shown_columns();
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool fit_pending_ = false;
    bool resize_pending_ = false;
    QTimer *m_click_timer = nullptr;
    QPersistentModelIndex m_clicked_row;
    QString m_clicked_key;
    // The key the page was last told is selected.
    QString m_shown_key;
    // A key marked as shown whose row is not listed yet, and the row count a preview gave it.
    QString m_pending_shown;
    struct PendingRows {
        QString key;
        qint64 total_rows = 0;
        bool estimated = false;
        std::optional<qint64> size;
    };
    std::optional<PendingRows> m_pending_rows;
    // Opens the nearest folder on the key's way that needs listing; false when there is none.
    bool _open_towards(const QString &key);
    bool m_restoring_current = false;
    bool m_click_shows_again = false;
    QPointer<QItemSelectionModel> m_watched_selection;
    QDeadlineTimer m_make_room_until;
    void _watch_current();
    void _show_current();
    // While the shown row is current, a tree made shorter (by what the selection opened)
    // keeps it in view.
    void _keep_clicked_row_in_view();
    // Keys of folders open before a relisting, to be opened again as they are listed anew,
    // and the key of the current row then.
    QSet<QString> m_reopen_keys;
    QString m_reopen_current;
    // The row counts a preview gave files before a relisting, kept for the same file unchanged.
    struct KeptRows {
        qint64 total_rows = 0;
        bool estimated = false;
        std::optional<qint64> size;
        std::optional<QDateTime> last_modified;
        bool size_counted = false; // size is the one the count was read at
    };
    QHash<QString, KeptRows> m_kept_rows;
    void _keep_open_state_under(const QModelIndex &parent);
    void _reopen_listed_under(const QModelIndex &parent);
};

} // namespace velmora
