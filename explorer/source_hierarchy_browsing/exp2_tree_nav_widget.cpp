#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"

#include "appdefs/text_util.h"
#include "core/base/log_manager.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <utility>

namespace velmora {

Exp2TreeNavWidget::Exp2TreeNavWidget(QWidget *parent) : QWidget(parent), logger(velmoracore::get_logger())
{
    ui.setupUi(this);
    _create_tree_view();
    _create_event_handlers();
    events = std::make_unique<Exp2TreeNavWidgetEvents>();
}

Exp2TreeNavWidget::~Exp2TreeNavWidget() = default;

void Exp2TreeNavWidget::_create_tree_view()
{
    navigate_tree_view = new VMRTreeView(this);
    navigate_tree_view->setAutoScroll(false);
    // Every row is one line: the view need not measure rows to lay out a large folder.
    navigate_tree_view->setUniformRowHeights(true);
    navigate_tree_view->setObjectName(QStringLiteral("navigate_tree_view"));
    navigate_tree_view->header()->setVisible(true);
    // The view's own "*" expands every descendant and resizes over all of them each time.
    navigate_tree_view->installEventFilter(this);
    navigate_tree_view->viewport()->installEventFilter(this);
    ui.exp2_tree_view_nav_widget_vl->addWidget(navigate_tree_view);
}

void Exp2TreeNavWidget::hide() { setVisible(false); }

void Exp2TreeNavWidget::display() { setVisible(true); }

void Exp2TreeNavWidget::_create_event_handlers()
{
    m_click_timer = new QTimer(this);
    m_click_timer->setSingleShot(true);
    connect(m_click_timer, &QTimer::timeout, this, [this] { _show_current(); });
    connect(navigate_tree_view, &QTreeView::clicked, this, &Exp2TreeNavWidget::_on_click_released);
    connect(navigate_tree_view, &QTreeView::expanded, this, &Exp2TreeNavWidget::_on_tree_view_expand);
    // Rows scrolled into view may hold wider dates or sizes than those sized before.
    connect(navigate_tree_view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _fit_shown_columns(); });
    connect(navigate_tree_view, &QTreeView::collapsed, this, [this](const QModelIndex &folder) {
        // A row hidden in the folder is no longer what the page shows: the folder is.
        const QModelIndex current = navigate_tree_view->currentIndex();
        bool inside = false;
        for (QModelIndex up = current.parent(); up.isValid() && !inside; up = up.parent())
            inside = up == folder.siblingAtColumn(up.column());
        if (!inside)
            return;
        navigate_tree_view->selectionModel()->setCurrentIndex(folder, QItemSelectionModel::ClearAndSelect |
                                                                          QItemSelectionModel::Rows);
        m_click_timer->stop();
        _show_current();
    });
    connect(navigate_tree_view, &QTreeView::doubleClicked, this, [this](const QModelIndex &index) {
        // The double-click is the action; the row it made current is then shown as selected,
        // so what the page names is what is highlighted.
        m_click_timer->stop();
        m_click_shows_again = false;
        _on_tree_view_item_double_click(index);
        QTimer::singleShot(0, this, [this] { _show_current(); });
    });
}

void Exp2TreeNavWidget::_watch_current()
{
    // A model set anew comes with a selection model of its own.
    QItemSelectionModel *sm = navigate_tree_view->selectionModel();
    if (!sm || sm == m_watched_selection)
        return;
    m_watched_selection = sm;
    connect(sm, &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &now) {
        // Rows made current by a relisting are the ones already shown.
        if (m_restoring_current || !now.isValid())
            return;
        m_click_timer->start(QApplication::doubleClickInterval());
    });
}

void Exp2TreeNavWidget::_show_current()
{
    // A row is shown once it is highlighted: focus from the keyboard or the window makes the
    // first row current without selecting it, and the user chose nothing then.
    const QItemSelectionModel *sm = navigate_tree_view->selectionModel();
    if (!sm || !sm->isSelected(navigate_tree_view->currentIndex()))
        return;
    const QPersistentModelIndex at = navigate_tree_view->currentIndex().siblingAtColumn(0);
    const ElementPtr element = element_at(at);
    const bool again = std::exchange(m_click_shows_again, false);
    if (!element || element->key.isEmpty() || (element->key == m_shown_key && !again))
        return;
    m_clicked_key = element->key;
    m_clicked_row = at;
    // What the selection shows is laid out on later turns of the event loop: until then the
    // panes below give the row room; later layout changes only scroll it into view.
    m_make_room_until = QDeadlineTimer(2000);
    _on_tree_view_item_click(at);
    QTimer::singleShot(0, this, [this] { _keep_clicked_row_in_view(); });
}

void Exp2TreeNavWidget::clear_current()
{
    m_click_timer->stop();
    m_click_shows_again = false;
    m_shown_key.clear();
    m_pending_shown.clear();
    m_pending_rows.reset();
    m_clicked_key.clear();
    m_clicked_row = QPersistentModelIndex();
    if (QItemSelectionModel *sm = navigate_tree_view->selectionModel()) {
        const QScopedValueRollback quiet(m_restoring_current, true);
        sm->clear();
    }
}

void Exp2TreeNavWidget::drop_pending_show()
{
    m_click_timer->stop();
    m_click_shows_again = false;
}

void Exp2TreeNavWidget::mark_shown(const QString &key)
{
    const VMRDirectoryTreeModel *m = model();
    const QModelIndex index = m && !key.isEmpty() ? m->find_by_key(key) : QModelIndex();
    if (!index.isValid()) {
        clear_current();
        // In a folder not listed yet: it is opened, and the key marked once its row comes
        // (a listing may come back inside the opening).
        m_pending_shown = key;
        if (!_open_towards(key) && m_pending_shown == key)
            m_pending_shown.clear();
        return;
    }
    m_pending_shown.clear();
    m_click_timer->stop();
    m_click_shows_again = false;
    m_shown_key = key;
    m_clicked_key.clear();
    m_clicked_row = QPersistentModelIndex();
    {
        const QScopedValueRollback quiet(m_restoring_current, true);
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
            navigate_tree_view->expand(up);
        navigate_tree_view->selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    navigate_tree_view->scrollTo(index, QAbstractItemView::EnsureVisible);
    if (m_pending_rows && m_pending_rows->key == key) {
        const PendingRows rows = *std::exchange(m_pending_rows, std::nullopt);
        set_total_rows(rows.key, rows.total_rows, rows.estimated, rows.size);
    }
}

bool Exp2TreeNavWidget::_open_towards(const QString &key)
{
    const VMRDirectoryTreeModel *m = model();
    if (!m || key.isEmpty())
        return false;
    // The nearest listed folder on the key's way (folder keys end in "/" on S3).
    for (qsizetype cut = key.lastIndexOf(QLatin1Char('/'), key.endsWith(QLatin1Char('/')) ? -2 : -1); cut > 0;
         cut = key.lastIndexOf(QLatin1Char('/'), cut - 1)) {
        for (const QString &up : {key.left(cut + 1), key.left(cut)}) {
            const QModelIndex at = m->find_by_key(up);
            const ElementPtr e = element_at(at);
            if (!e || !e->is_folder)
                continue;
            // A folder listed without the key: nothing to wait for.
            if (!e->needs_load())
                return false;
            const QScopedValueRollback quiet(m_restoring_current, true);
            for (QModelIndex open = at; open.isValid(); open = open.parent())
                navigate_tree_view->expand(open);
            return true;
        }
    }
    return false;
}

Exp2TreeNavWidget::ElementPtr Exp2TreeNavWidget::element_at(const QModelIndex &index)
{
    if (!index.isValid() || !dynamic_cast<const VMRDirectoryTreeModel *>(index.model()))
        return nullptr;
    TreeNode *node = TreeModel::get_node(index);
    return node ? std::static_pointer_cast<VMRDirectoryTreeElement>(node->ref) : nullptr;
}

void Exp2TreeNavWidget::_on_tree_view_item_double_click(const QModelIndex &index)
{
    const ElementPtr element = element_at(index);
    if (element && !element->key.isEmpty() && !element->is_folder)
        events->on_nav_element_double_clicked(element);
}

void Exp2TreeNavWidget::_on_tree_view_expand(const QModelIndex &index)
{
    const ElementPtr element = element_at(index);
    if (element && element->needs_load())
        _load_elements(element->key, element->uuid);
    _resize_columns_to_navigate_tree_view_contents();
}

void Exp2TreeNavWidget::_load_elements(const QString &prefix, const QString &element_uuid)
{
    events->on_load_elements(prefix, element_uuid);
}

void Exp2TreeNavWidget::_item_selected(const ElementPtr &element)
{
    m_shown_key = element ? element->key : QString();
    m_pending_shown.clear();
    m_pending_rows.reset();
    events->on_nav_element_selected(element);
}

void Exp2TreeNavWidget::_on_tree_view_item_click(const QModelIndex &index)
{
    const ElementPtr element = element_at(index);
    if (element && !element->key.isEmpty())
        _item_selected(element);
}

void Exp2TreeNavWidget::_on_click_released(const QModelIndex &)
{
    // A click shows its row even when it is the one shown (the path box typed over since).
    m_click_shows_again = true;
    m_click_timer->start(QApplication::doubleClickInterval());
}

void Exp2TreeNavWidget::_keep_clicked_row_in_view()
{
    if (!m_clicked_row.isValid() || m_clicked_row != navigate_tree_view->currentIndex().siblingAtColumn(0))
        return;
    const QRect row = navigate_tree_view->visualRect(m_clicked_row);
    if (row.isEmpty())
        return;
    const QRect shown = navigate_tree_view->viewport()->rect();
    const int short_by = row.bottom() + 1 - shown.height();
    if (row.top() >= 0 && short_by <= 0)
        return;
    // The pane of the nearest splitter that holds the tree grows by what it lacks, taken from
    // the panes after it as far as they can give while each keeps a useful part of the
    // splitter (the preview is what the click asked for); the rows do not move. What they
    // cannot give is made up by scrolling the row into view.
    int wanted = row.top() < 0 ? 0 : short_by;
    QWidget *pane = this;
    QSplitter *splitter = nullptr;
    for (QWidget *up = parentWidget(); up; pane = up, up = up->parentWidget()) {
        if ((splitter = qobject_cast<QSplitter *>(up)))
            break;
    }
    const int at = splitter && splitter->orientation() == Qt::Vertical ? splitter->indexOf(pane) : -1;
    QList<int> sizes = at >= 0 ? splitter->sizes() : QList<int>();
    if (wanted > 0 && at >= 0 && at < sizes.size() && !m_make_room_until.hasExpired()) {
        // Sizes are set only when a pane gave: a hidden pane reads 0, and setting that would
        // open it with no room when it is shown.
        const int lacked = wanted;
        for (int i = at + 1; i < sizes.size() && wanted > 0; ++i) {
            QWidget *other = splitter->widget(i);
            if (!other || !other->isVisible())
                continue;
            const int floor = std::max({other->minimumSizeHint().height(), other->minimumHeight(),
                                        splitter->height() / 3});
            const int give = std::min(wanted, std::max(0, sizes[i] - floor));
            sizes[i] -= give;
            sizes[at] += give;
            wanted -= give;
        }
        if (wanted < lacked)
            splitter->setSizes(sizes);
    }
    if (row.top() < 0 || wanted > 0)
        navigate_tree_view->scrollTo(m_clicked_row, QAbstractItemView::EnsureVisible);
}

Exp2TreeNavWidget::ElementPtr Exp2TreeNavWidget::selected_element() const
{
    return element_at(navigate_tree_view->currentIndex());
}

VMRDirectoryTreeModel *Exp2TreeNavWidget::model() const
{
    return dynamic_cast<VMRDirectoryTreeModel *>(navigate_tree_view->model());
}

bool Exp2TreeNavWidget::bind_elements(std::vector<ElementPtr> elements, const std::optional<QString> &parent_element_uuid)
{
    QModelIndex parent;
    if (!parent_element_uuid || parent_element_uuid->isEmpty()) {
        // A whole new listing (a reload): only what the old one had open is opened again.
        m_reopen_keys.clear();
        m_reopen_current.clear();
        m_kept_rows.clear();
        if (model())
            _keep_open_state_under(QModelIndex());
        QAbstractItemModel *old = navigate_tree_view->model();
        navigate_tree_view->setModel(new VMRDirectoryTreeModel(navigate_tree_view, std::move(elements)));
        _watch_current();
        // The view does not own what it shows; the old listing goes once the view has let go.
        if (old && old->parent() == navigate_tree_view)
            old->deleteLater();
    } else {
        VMRDirectoryTreeModel *m = model();
        parent = m ? m->find_by_uuid(*parent_element_uuid) : QModelIndex();
        const ElementPtr element = element_at(parent);
        if (!element) {
            logger.debug(QStringLiteral("A listing for element %1 arrived after the tree was listed anew; dropped")
                             .arg(*parent_element_uuid));
            return false;
        }
        _keep_open_state_under(parent);
        element->sub_elements = elements;
        element->children_loaded = true;
        m->refresh_children(parent, elements);
        parent = m->find_by_uuid(*parent_element_uuid);
    }
    _reopen_listed_under(parent);
    if (!m_pending_shown.isEmpty()) {
        // The folder on a shown key's way is listed: the key's row, or the next folder.
        const QString key = m_pending_shown;
        std::optional<PendingRows> rows = m_pending_rows;
        mark_shown(key);
        if (m_pending_shown == key)
            m_pending_rows = rows;
    }
    _resize_columns_now();
    events->on_load_completed();
    return true;
}

bool LevelChanges::sorts_before(bool a_folder, const QString &a_name, bool b_folder, const QString &b_name)
{
    if (a_folder != b_folder)
        return a_folder;
    return QFile::encodeName(a_name) < QFile::encodeName(b_name);
}

LevelChanges LevelChanges::between(const std::vector<LevelStamp> &rows, std::vector<VMRDirectoryTreeElement::Ptr> listing)
{
    LevelChanges out;
    QHash<QString, int> fresh;
    fresh.reserve(static_cast<qsizetype>(listing.size()));
    for (int i = 0, n = static_cast<int>(listing.size()); i < n; ++i)
        fresh.insert(listing[i]->key, i);
    std::vector<bool> kept_fresh(listing.size(), false);
    int last_kept = -1;
    bool in_order = true;
    for (const LevelStamp &row : rows) {
        const auto it = row.key.isEmpty() ? fresh.constEnd() : fresh.constFind(row.key);
        if (it == fresh.constEnd() || listing[*it]->is_folder != row.is_folder) {
            out.removed << row.key;
            continue;
        }
        kept_fresh[*it] = true;
        in_order = in_order && *it > last_kept;
        last_kept = *it;
        const auto &now = listing[*it];
        if (!row.is_folder && (now->size != row.size || now->last_modified != row.last_modified))
            out.changed.push_back(now);
        else if (row.is_folder && now->last_modified != row.last_modified)
            out.changed.push_back(now);
    }
    if (!in_order) {
        out = LevelChanges();
        out.whole = std::move(listing);
        return out;
    }
    for (std::size_t i = 0; i < listing.size(); ++i) {
        if (!kept_fresh[i])
            out.inserted.push_back(std::move(listing[i]));
    }
    return out;
}

std::vector<LevelStamp> Exp2TreeNavWidget::level_stamps(const QModelIndex &parent) const
{
    std::vector<LevelStamp> out;
    const ElementPtr holder = parent.model() == model() ? element_at(parent) : nullptr;
    if (!holder || !holder->is_folder || !holder->children_loaded)
        return out;
    const TreeNode *node = TreeModel::get_node(parent);
    out.reserve(node->sub_nodes.size());
    for (const auto &child : node->sub_nodes) {
        const auto *e = static_cast<const VMRDirectoryTreeElement *>(child->ref.get());
        out.push_back({e->key, e->name, e->is_folder, e->size, e->last_modified});
    }
    return out;
}

bool Exp2TreeNavWidget::apply_level_changes(const QPersistentModelIndex &parent_row, LevelChanges changes)
{
    VMRDirectoryTreeModel *m = model();
    if (!m || !parent_row.isValid() || parent_row.model() != m)
        return false;
    const QModelIndex parent = parent_row;
    const ElementPtr holder = element_at(parent);
    if (!holder || !holder->is_folder || !holder->children_loaded)
        return false;
    if (changes.whole)
        return bind_elements(std::move(*changes.whole), holder->uuid);
    if (changes.empty())
        return true;
    // The row to keep in place: the one under the pointer, else the current row where it is
    // shown, else the top one.
    QAbstractItemView *view = navigate_tree_view;
    const QRect shown = view->viewport()->rect();
    const QPoint pointer = view->viewport()->mapFromGlobal(QCursor::pos());
    QPersistentModelIndex anchor = shown.contains(pointer) ? view->indexAt(pointer) : QModelIndex();
    if (!anchor.isValid() && view->currentIndex().isValid() && shown.intersects(view->visualRect(view->currentIndex())))
        anchor = view->currentIndex();
    if (!anchor.isValid())
        anchor = view->indexAt(QPoint(1, 1));
    const int anchor_top = anchor.isValid() ? view->visualRect(anchor).top() : 0;

    // Rows are found by their order (folders first, by name), so nothing walks the level. The
    // folder's own index stays valid: only the rows under it change.
    TreeNode *node = TreeModel::get_node(parent);
    const auto elem = [node](int r) { return static_cast<VMRDirectoryTreeElement *>(node->sub_nodes[r]->ref.get()); };
    const auto lower_bound = [&](bool is_folder, const QString &name) {
        int lo = 0, hi = static_cast<int>(node->sub_nodes.size());
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            const VMRDirectoryTreeElement *e = elem(mid);
            if (LevelChanges::sorts_before(e->is_folder, e->name, is_folder, name))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    const auto row_of = [&](const QString &key, bool is_folder, const QString &name) {
        const int r = lower_bound(is_folder, name);
        return r < static_cast<int>(node->sub_nodes.size()) && elem(r)->key == key ? r : -1;
    };
    // Every row the changes name must be where they expect it; otherwise nothing is applied.
    std::vector<int> gone;
    for (const QString &key : std::as_const(changes.removed)) {
        const QString name = key.mid(key.lastIndexOf(QLatin1Char('/')) + 1);
        int r = row_of(key, true, name);
        if (r < 0)
            r = row_of(key, false, name);
        if (r < 0)
            return false;
        gone.push_back(r);
    }
    for (const ElementPtr &now : changes.changed) {
        if (row_of(now->key, now->is_folder, now->name) < 0)
            return false;
    }
    // Removed from the last row up, so the rows still to remove keep their numbers.
    std::sort(gone.begin(), gone.end(), std::greater<>());
    for (const int r : gone)
        m->remove_children(parent, r, r);
    for (const ElementPtr &now : changes.changed) {
        const int r = row_of(now->key, now->is_folder, now->name);
        if (r < 0)
            continue;
        VMRDirectoryTreeElement *old = elem(r);
        // A file that changed loses the count its preview gave, unless the count was read at
        // the size the file has now (the preview came after the change).
        if (!old->is_folder && now->size != (old->total_rows_size ? old->total_rows_size : old->size)) {
            old->total_rows.reset();
            old->total_rows_estimated = false;
            old->total_rows_size.reset();
        }
        old->size = now->size;
        old->last_modified = now->last_modified;
        old->size_text = now->size_text;
        old->last_modified_text = now->last_modified_text;
        m->child_changed(m->index(r, 0, parent));
    }
    for (ElementPtr &now : changes.inserted) {
        const int r = lower_bound(now->is_folder, now->name);
        m->insert_children(parent, r, std::vector<TreeElementPtr>{now});
    }
    // The element's own list follows the rows.
    std::vector<ElementPtr> level;
    level.reserve(node->sub_nodes.size());
    for (const auto &child : node->sub_nodes)
        level.push_back(std::static_pointer_cast<VMRDirectoryTreeElement>(child->ref));
    holder->sub_elements = std::move(level);
    if (anchor.isValid()) {
        const int moved = view->visualRect(anchor).top() - anchor_top;
        if (moved != 0) {
            QScrollBar *bar = view->verticalScrollBar();
            const int step = view->verticalScrollMode() == QAbstractItemView::ScrollPerPixel
                                 ? 1
                                 : std::max(1, view->visualRect(anchor).height());
            bar->setValue(bar->value() + moved / step);
        }
    }
    // Dates and sizes of the changed rows are given room; names only when wider than their
    // column (sizing the name column looks at many rows).
    _fit_shown_columns();
    const QFontMetrics fm(view->font());
    int depth = 1;
    for (QModelIndex up = parent; up.isValid(); up = up.parent())
        ++depth;
    const int room = navigate_tree_view->columnWidth(VMRDirectoryTreeModel::COLUMN_INDEX_NAME) -
                     depth * navigate_tree_view->indentation() - view->iconSize().width() - 12;
    for (const ElementPtr &now : changes.inserted) {
        if (fm.horizontalAdvance(now->name) > room) {
            _resize_columns_to_navigate_tree_view_contents();
            break;
        }
    }
    events->on_load_completed();
    return true;
}

void Exp2TreeNavWidget::_keep_open_state_under(const QModelIndex &parent)
{
    const QAbstractItemModel *m = navigate_tree_view->model();
    if (!m)
        return;
    const QModelIndex current = navigate_tree_view->currentIndex();
    if (const ElementPtr e = element_at(current); e && !e->key.isEmpty()) {
        // Only a current row inside what is relisted can lose its place.
        for (QModelIndex up = current.parent(); ; up = up.parent()) {
            if (up == parent) {
                m_reopen_current = e->key;
                break;
            }
            if (!up.isValid())
                break;
        }
    }
    // Only open folders are walked: rows inside closed ones are neither shown nor kept.
    std::vector<QModelIndex> open{parent};
    while (!open.empty()) {
        const QModelIndex at = open.back();
        open.pop_back();
        for (int r = 0, n = m->rowCount(at); r < n; ++r) {
            const QModelIndex child = m->index(r, 0, at);
            const ElementPtr e = element_at(child);
            if (!e || e->key.isEmpty())
                continue;
            if (!e->is_folder && e->total_rows)
                m_kept_rows.insert(e->key, {*e->total_rows, e->total_rows_estimated, e->total_rows_size.value_or(e->size.value_or(-1)),
                                            e->last_modified, e->total_rows_size.has_value()});
            if (e->is_folder && navigate_tree_view->isExpanded(child)) {
                m_reopen_keys.insert(e->key);
                open.push_back(child);
            }
        }
    }
}

void Exp2TreeNavWidget::_reopen_listed_under(const QModelIndex &parent)
{
    const QAbstractItemModel *m = navigate_tree_view->model();
    if (!m || (m_reopen_keys.isEmpty() && m_reopen_current.isEmpty() && m_kept_rows.isEmpty()))
        return;
    QList<QPersistentModelIndex> to_open;
    bool rows_kept = false;
    for (int r = 0, n = m->rowCount(parent); r < n; ++r) {
        const QModelIndex child = m->index(r, 0, parent);
        const ElementPtr e = element_at(child);
        if (!e)
            continue;
        if (const auto kept = m_kept_rows.find(e->key); kept != m_kept_rows.end()) {
            // A count read at a known size holds while the file has that size; otherwise
            // while the file's size and time are the ones it was shown with.
            if (!e->total_rows && kept->size == e->size.value_or(-1) &&
                (kept->size_counted || kept->last_modified == e->last_modified)) {
                e->total_rows = kept->total_rows;
                e->total_rows_estimated = kept->estimated;
                if (kept->size_counted)
                    e->total_rows_size = kept->size;
                rows_kept = true;
            }
            m_kept_rows.erase(kept);
        }
        if (!m_reopen_current.isEmpty() && e->key == m_reopen_current) {
            m_reopen_current.clear();
            // The selection model only, and quietly: the row is the one the page shows.
            const QScopedValueRollback quiet(m_restoring_current, true);
            navigate_tree_view->selectionModel()->setCurrentIndex(
                child, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        }
        if (e->is_folder && m_reopen_keys.remove(e->key))
            to_open.append(child);
    }
    if (rows_kept)
        model()->reset_data();
    // Opening a folder that needs its entries lists it, and that listing reopens its own
    // folders; one listed already is walked here.
    for (const QPersistentModelIndex &at : std::as_const(to_open)) {
        if (!at.isValid())
            continue;
        navigate_tree_view->expand(at);
        const ElementPtr e = element_at(at);
        if (at.isValid() && e && !e->needs_load())
            _reopen_listed_under(at);
    }
}

bool Exp2TreeNavWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == navigate_tree_view->viewport() && event->type() == QEvent::Resize && m_clicked_row.isValid()) {
        // After this resize is handled: the view's own layout follows it.
        QTimer::singleShot(0, this, [this] { _keep_clicked_row_in_view(); });
        return QWidget::eventFilter(watched, event);
    }
    if (watched == navigate_tree_view && event->type() == QEvent::KeyPress && path_box_for_typing) {
        auto *key = static_cast<QKeyEvent *>(event);
        const QString text = key->text();
        if ((text.startsWith(QLatin1Char('/')) || text.startsWith(QLatin1Char('~'))) &&
            !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
            if (QLineEdit *box = path_box_for_typing()) {
                drop_pending_show();
                box->setFocus(Qt::OtherFocusReason);
                box->selectAll();
                QKeyEvent again(QEvent::KeyPress, key->key(), key->modifiers(), text, key->isAutoRepeat(), ushort(key->count()));
                QApplication::sendEvent(box, &again);
                return true;
            }
        }
    }
    if (watched == navigate_tree_view && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Asterisk) {
        const QModelIndex current = navigate_tree_view->currentIndex();
        if (current.isValid())
            expand_listed_recursively(current.siblingAtColumn(0));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void Exp2TreeNavWidget::expand_listed_recursively(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    navigate_tree_view->expand(index);
    const ElementPtr element = element_at(index);
    if (!element || !element->children_loaded)
        return;
    const QAbstractItemModel *m = index.model();
    for (int r = 0, n = m->rowCount(index); r < n; ++r) {
        const QModelIndex child = m->index(r, 0, index);
        const ElementPtr e = element_at(child);
        if (e && e->is_folder && e->children_loaded)
            expand_listed_recursively(child);
    }
}

void Exp2TreeNavWidget::_resize_columns_to_navigate_tree_view_contents()
{
    if (resize_pending_)
        return;
    resize_pending_ = true;
    QTimer::singleShot(0, this, [this]() {
        resize_pending_ = false;
        _resize_columns_now();
    });
}

void Exp2TreeNavWidget::_fit_shown_columns()
{
    if (fit_pending_)
        return;
    fit_pending_ = true;
    QTimer::singleShot(0, this, [this]() {
        fit_pending_ = false;
        // The view measures the rows shown (and a bounded number around them); a column only
        // grows, so what was shown whole stays whole.
        for (const int column : {VMRDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED, VMRDirectoryTreeModel::COLUMN_INDEX_SIZE}) {
            const int wanted = navigate_tree_view->shown_column_width(column);
            if (wanted > navigate_tree_view->columnWidth(column))
                navigate_tree_view->setColumnWidth(column, wanted);
        }
    });
}

void Exp2TreeNavWidget::_resize_columns_now()
{
    navigate_tree_view->resizeColumnToContents(VMRDirectoryTreeModel::COLUMN_INDEX_NAME);
    navigate_tree_view->resizeColumnToContents(VMRDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED);
    navigate_tree_view->resizeColumnToContents(VMRDirectoryTreeModel::COLUMN_INDEX_SIZE);
}

QString Exp2TreeNavWidget::root_path() const
{
    const VMRDirectoryTreeModel *m = model();
    if (m && !m->root_elements.empty() && !m->root_elements.front()->prefix.isEmpty())
        return m->root_elements.front()->prefix;
    return QStringLiteral("/");
}

bool Exp2TreeNavWidget::go_to_path(const QString &path)
{
    const VMRDirectoryTreeModel *m = model();
    const QModelIndex index = m ? m->find_by_key(path) : QModelIndex();
    if (!index.isValid())
        return false;
    navigate_tree_view->expand(index);
    return true;
}

void Exp2TreeNavWidget::scroll_to_path(const QString &path)
{
    // The row a click selected stays where the user clicked it.
    if (!path.isEmpty() && path == m_clicked_key)
        return;
    const VMRDirectoryTreeModel *m = model();
    const QModelIndex index = m ? m->find_by_key(path) : QModelIndex();
    if (index.isValid())
        navigate_tree_view->scrollTo(index, QAbstractItemView::EnsureVisible);
}

void Exp2TreeNavWidget::delete_element(const QString &key)
{
    VMRDirectoryTreeModel *m = model();
    const QModelIndex index = m ? m->find_by_key(key) : QModelIndex();
    if (index.isValid())
        m->delete_node(index);
}

void Exp2TreeNavWidget::set_total_rows(const QString &key, qint64 total_rows, bool estimated, std::optional<qint64> size)
{
    if (key.isEmpty())
        return;
    VMRDirectoryTreeModel *m = model();
    if (!m) {
        logger.error(QStringLiteral("model is not VMRDirectoryTreeModel or is none"));
        return;
    }
    const QModelIndex index = m->find_by_key(key);
    const ElementPtr element = element_at(index);
    if (!element) {
        // The shown key's row is on its way: it takes the count when it comes.
        if (key == m_pending_shown) {
            m_pending_rows = PendingRows{key, total_rows, estimated, size};
            return;
        }
        logger.debug(QStringLiteral("No listed row for the counted key ") + key);
        return;
    }
    element->total_rows = total_rows;
    element->total_rows_estimated = estimated;
    element->total_rows_size = size;
    // The preview read the file as it is now: the row shows that size with the count.
    if (size && *size >= 0 && !element->is_folder && element->size != size) {
        element->size = size;
        element->size_text = *size != 0 ? TextUtil::bytes_to_text(*size) : QString();
        m->reset_data();
        _fit_shown_columns();
        return;
    }
    m->reset_data();
}

} // namespace velmora
