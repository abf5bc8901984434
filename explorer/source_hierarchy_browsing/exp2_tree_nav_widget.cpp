#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"

#include "core/base/log_manager.h"

#include <QApplication>
#include <QCursor>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>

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
    connect(m_click_timer, &QTimer::timeout, this, [this] {
        const QPersistentModelIndex at = std::exchange(m_pending_click, {});
        const ElementPtr element = element_at(at);
        if (!element || element->key.isEmpty())
            return;
        m_clicked_key = element->key;
        m_clicked_row = at;
        // What the selection shows is laid out on later turns of the event loop; the viewport's
        // resizes until then keep the row.
        m_keep_row_until = QDeadlineTimer(2000);
        _on_tree_view_item_click(at);
        QTimer::singleShot(0, this, [this] { _keep_clicked_row_in_view(); });
    });
    connect(navigate_tree_view, &QTreeView::clicked, this, &Exp2TreeNavWidget::_on_click_released);
    connect(navigate_tree_view, &QTreeView::expanded, this, &Exp2TreeNavWidget::_on_tree_view_expand);
    connect(navigate_tree_view, &QTreeView::doubleClicked, this, [this](const QModelIndex &index) {
        // The double-click is the action: the selection its first click was to make is dropped.
        m_click_timer->stop();
        m_pending_click = QPersistentModelIndex();
        _on_tree_view_item_double_click(index);
    });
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
    events->on_nav_element_selected(element);
}

void Exp2TreeNavWidget::_on_tree_view_item_click(const QModelIndex &index)
{
    const ElementPtr element = element_at(index);
    if (element && !element->key.isEmpty())
        _item_selected(element);
}

void Exp2TreeNavWidget::_on_click_released(const QModelIndex &index)
{
    m_pending_click = index;
    m_click_timer->start(QApplication::doubleClickInterval());
}

void Exp2TreeNavWidget::_keep_clicked_row_in_view()
{
    if (!m_clicked_row.isValid())
        return;
    const QRect row = navigate_tree_view->visualRect(m_clicked_row);
    const int short_by = row.bottom() + 1 - navigate_tree_view->viewport()->height();
    if (row.isEmpty() || row.top() < 0 || short_by <= 0)
        return;
    // The pane of the nearest splitter that holds the tree grows by what it lacks, taken from
    // the panes after it as far as they can give; the rows do not move.
    QWidget *pane = this;
    QSplitter *splitter = nullptr;
    for (QWidget *up = parentWidget(); up; pane = up, up = up->parentWidget()) {
        if ((splitter = qobject_cast<QSplitter *>(up)))
            break;
    }
    if (!splitter || splitter->orientation() != Qt::Vertical)
        return;
    const int at = splitter->indexOf(pane);
    QList<int> sizes = splitter->sizes();
    if (at < 0 || at >= sizes.size())
        return;
    int wanted = short_by;
    for (int i = at + 1; i < sizes.size() && wanted > 0; ++i) {
        QWidget *other = splitter->widget(i);
        if (!other || !other->isVisible())
            continue;
        const int floor = std::max(other->minimumSizeHint().height(), other->minimumHeight());
        const int give = std::min(wanted, std::max(0, sizes[i] - floor));
        sizes[i] -= give;
        sizes[at] += give;
        wanted -= give;
    }
    splitter->setSizes(sizes);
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
    _resize_columns_now();
    events->on_load_completed();
    return true;
}

bool Exp2TreeNavWidget::merge_elements(const QString &parent_element_uuid, std::vector<ElementPtr> elements)
{
    VMRDirectoryTreeModel *m = model();
    const QModelIndex parent = m ? m->find_by_uuid(parent_element_uuid) : QModelIndex();
    const ElementPtr holder = element_at(parent);
    if (!holder || !holder->is_folder || !holder->children_loaded)
        return false;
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

    QHash<QString, int> fresh;
    fresh.reserve(static_cast<qsizetype>(elements.size()));
    for (int i = 0, n = static_cast<int>(elements.size()); i < n; ++i)
        fresh.insert(elements[i]->key, i);
    // A kept row is the same key and kind; the rest of the old rows go, longest runs at once,
    // from the end so that the rows still to look at keep their numbers.
    const int old_count = m->rowCount(parent);
    std::vector<ElementPtr> kept;
    std::vector<bool> keep(static_cast<std::size_t>(old_count), false);
    for (int r = 0; r < old_count; ++r) {
        const ElementPtr e = element_at(m->index(r, 0, parent));
        const auto it = e && !e->key.isEmpty() ? fresh.constFind(e->key) : fresh.constEnd();
        keep[r] = it != fresh.constEnd() && elements[*it]->is_folder == e->is_folder;
        if (keep[r])
            kept.push_back(e);
    }
    // The kept rows must come in the listing's order; otherwise the level is bound anew.
    for (std::size_t i = 1; i < kept.size(); ++i) {
        if (fresh.value(kept[i - 1]->key) > fresh.value(kept[i]->key))
            return bind_elements(std::move(elements), parent_element_uuid);
    }
    bool changed = false;
    for (int r = old_count - 1; r >= 0;) {
        if (keep[r]) {
            --r;
            continue;
        }
        int first = r;
        while (first > 0 && !keep[first - 1])
            --first;
        m->remove_children(parent, first, r);
        changed = true;
        r = first - 1;
    }
    // Walk the listing: a kept row is refreshed in place, a run of new ones is inserted. The
    // folder's own index stays valid: only the rows under it change.
    std::vector<ElementPtr> level;
    level.reserve(elements.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < elements.size();) {
        if (k < kept.size() && kept[k]->key == elements[i]->key) {
            const ElementPtr &old = kept[k];
            const ElementPtr &now = elements[i];
            if (old->size != now->size || old->last_modified != now->last_modified) {
                // A file that changed loses the count its preview gave.
                if (!old->is_folder && old->size != now->size) {
                    old->total_rows.reset();
                    old->total_rows_estimated = false;
                }
                old->size = now->size;
                old->last_modified = now->last_modified;
                old->size_text = now->size_text;
                old->last_modified_text = now->last_modified_text;
                m->child_changed(m->index(static_cast<int>(level.size()), 0, parent));
                changed = true;
            }
            level.push_back(old);
            ++k;
            ++i;
            continue;
        }
        std::vector<TreeElementPtr> run;
        const int at = static_cast<int>(level.size());
        while (i < elements.size() && !(k < kept.size() && kept[k]->key == elements[i]->key)) {
            run.push_back(elements[i]);
            level.push_back(elements[i]);
            ++i;
        }
        m->insert_children(parent, at, run);
        changed = true;
    }
    holder->sub_elements = std::move(level);
    if (changed) {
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
        _resize_columns_to_navigate_tree_view_contents();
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
                m_kept_rows.insert(e->key, {*e->total_rows, e->total_rows_estimated, e->size, e->last_modified});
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
            if (!e->total_rows && kept->size == e->size && kept->last_modified == e->last_modified) {
                e->total_rows = kept->total_rows;
                e->total_rows_estimated = kept->estimated;
                rows_kept = true;
            }
            m_kept_rows.erase(kept);
        }
        if (!m_reopen_current.isEmpty() && e->key == m_reopen_current) {
            m_reopen_current.clear();
            // The selection model only: a click would preview the file again.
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
    if (watched == navigate_tree_view->viewport() && event->type() == QEvent::Resize && !m_keep_row_until.hasExpired()) {
        // After this resize is handled: the view's own layout follows it.
        QTimer::singleShot(0, this, [this] { _keep_clicked_row_in_view(); });
        return QWidget::eventFilter(watched, event);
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

void Exp2TreeNavWidget::set_total_rows(const QString &key, qint64 total_rows, bool estimated)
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
        logger.error(QStringLiteral("model index for VMRDirectoryTreeModel is none"));
        return;
    }
    element->total_rows = total_rows;
    element->total_rows_estimated = estimated;
    m->reset_data();
}

} // namespace velmora
