/*
 * Runs one file transfer from a tab page in two stages: a preparation that lists the source files
 * and fills the tree, then the transfer itself. Both stages run in worker threads on the same
 * file_transfer_mgr, and their end handlers update the page. The preparing flag, the manager's
 * status and the enabled state of the buttons keep the stages from overlapping. Progress takes its
 * own path: the manager's callback emits through a relay object, and a queued connection brings it
 * to the tree model on the UI thread.
 */
#include "cloud/copy_queue_pane/file_transfer_tab.h"

#include "app/glyph_library/icon_manager.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/outline_structures/file_transfer_tree.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/text_util.h"
#include "cloud/copy_queue_pane/file_transfer_tab_ui.h"
#include "cloud/copy_queue_pane/get_ready_thread.h"
#include "cloud/copy_queue_pane/progress_delegate.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/file_transfer_manager.h"

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>

namespace velmora {

// Carries progress packages from the transfer's thread to the UI thread: emitted there,
// delivered queued to the page, and dropped by Qt once the page is gone.
class ProgressRelay : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void package(const QString &file_path, qint64 transferred_length);
};

FileTransferTab::FileTransferTab(int tab_id, const QString &tab_name, velmoracore::FileTransferDefPtr def,
                                 TabState state)
    : Tab(tab_id, tab_name, QString(), state), file_transfer_def(std::move(def)),
      m_relay(std::make_shared<ProgressRelay>())
{
    // The definition is dereferenced without a check when the page is built, so a tab must not
    // exist without one.
    if (!file_transfer_def)
        throw velmoracore::TypeError(QStringLiteral("A file transfer tab needs a file transfer definition"));
}

FileTransferTab::~FileTransferTab() = default;

void FileTransferTab::_create_widgets()
{
    ui = new FileTransferTabUI(tab_widget);
}

void FileTransferTab::_create_actions()
{
    create_action({.name = QStringLiteral("file_transfer_menu"), .text = QStringLiteral("File Transfer"),
                   .location = QStringLiteral("main_menu")});
    _get_ready_action = create_action({.name = QStringLiteral("get_ready"), .text = QStringLiteral("Get Ready"),
                                       .icon = icons().reload_icon(), .on_action = [this]() { _get_redy(); },
                                       .tooltip = QStringLiteral("Get Ready!"),
                                       .menu_parent_name = QStringLiteral("file_transfer_menu")});
    _start_transfer_action = create_action({.name = QStringLiteral("start_transfer"),
                                            .text = QStringLiteral("Start transfer"), .icon = icons().start_icon(),
                                            .on_action = [this]() { _on_start_transfer(); },
                                            .tooltip = QStringLiteral("Start Transfer!"),
                                            .menu_parent_name = QStringLiteral("file_transfer_menu")});
    // The rest of construction needs the page and the actions; make_tab runs this last of the two.
    _create_event_handlers();
    _initialize_ui_components();
    // The callback holds only a weak reference, so the manager, which a worker thread shares, does
    // not keep the relay alive. Once the tab has released it, lock() gives null and the package is
    // dropped.
    std::weak_ptr<ProgressRelay> relay = m_relay;
    file_transfer_mgr = std::make_shared<velmoracore::FileTransferManager>(
        *file_transfer_def, [relay](const QString &path, qint64 length) {
            if (auto r = relay.lock())
                Q_EMIT r->package(path, length);
        });
}

void FileTransferTab::_create_event_handlers()
{
    QObject::connect(ui->start_transfer_button, &QPushButton::clicked, context(), [this]() { _on_start_transfer(); });
    QPointer<QTreeView> view = ui->file_transfer_tree_view;
    // The view is the receiver, so Qt cuts the connection when the view is destroyed. The model is
    // looked up for each package because every successful preparation replaces it; before the
    // first one the cast gives null and the package is ignored.
    QObject::connect(m_relay.get(), &ProgressRelay::package, ui->file_transfer_tree_view,
                     [view](const QString &path, qint64 length) {
                         if (auto *model = view ? dynamic_cast<VMRFileTransferTreeModel *>(view->model()) : nullptr)
                             model->increment_completed_size(path, length);
                     }, Qt::QueuedConnection);
}

void FileTransferTab::_initialize_ui_components()
{
    ui->source_label->setText(file_transfer_def->source_text());
    ui->target_label->setText(file_transfer_def->target_text());
    // Long paths are cut at the window's edge; the tip shows them whole.
    ui->source_label->setToolTip(ui->source_label->text());
    ui->target_label->setToolTip(ui->target_label->text());
    // Starting stays off until a preparation has succeeded.
    _set_transfer_button_state(false);
    ui->file_transfer_tree_view->setItemDelegateForColumn(VMRFileTransferTreeModel::COLUMN_INDEX_COMPLETED_PERCENTAGE,
                                                          new ProgressDelegate(ui->file_transfer_tree_view));
}

QIcon FileTransferTab::icon() const
{
    if (!file_transfer_def)
        return icons().download_icon();
    const auto type = file_transfer_def->file_transfer_type();
    // Only transfers that leave the local machine count as uploads; every other type shows the
    // download icon.
    if (type == velmoracore::FileTransferType::LOCAL_TO_NODE || type == velmoracore::FileTransferType::LOCAL_TO_CLOUD)
        return icons().upload_icon();
    return icons().download_icon();
}

// The preparation starts as soon as the tab opens, and the return value does not wait for its
// outcome. The passed options are not used.
bool FileTransferTab::open(const std::optional<OpenDict> &)
{
    _get_redy();
    return true;
}

// Keeps the page's button and both forms of the action in step, since each of them can start a
// transfer. An action may lack its toolbar or popup form, hence the null checks.
void FileTransferTab::_set_transfer_button_state(bool enabled)
{
    if (_start_transfer_action) {
        if (_start_transfer_action->toolbar_action)
            _start_transfer_action->toolbar_action->setEnabled(enabled);
        if (_start_transfer_action->popup_action)
            _start_transfer_action->popup_action->setEnabled(enabled);
    }
    ui->start_transfer_button->setEnabled(enabled);
}

void FileTransferTab::_set_get_ready_button_state(bool enabled)
{
    if (!_get_ready_action)
        return;
    if (_get_ready_action->toolbar_action)
        _get_ready_action->toolbar_action->setEnabled(enabled);
    if (_get_ready_action->popup_action)
        _get_ready_action->popup_action->setEnabled(enabled);
}

void FileTransferTab::_get_redy()
{
    // Two preparations at once on one manager would race; a transfer must end first.
    if (preparing || file_transfer_mgr->status() == velmoracore::FileTransferStatus::IN_PROGRESS)
        return;
    logger().info(QStringLiteral("Getting ready..."));
    // Set before the thread starts and cleared first thing in _on_transfer_ready; in between,
    // _get_redy and _on_start_transfer both return at once.
    preparing = true;
    _set_get_ready_button_state(false);
    // Nothing starts until this preparation has ended: the manager would refuse it.
    _set_transfer_button_state(false);
    auto *thread = new GetReadyThread(tab_widget, file_transfer_mgr, QStringLiteral("File transfer is ready"),
                                      QStringLiteral("File transfer is not ready"));
    // The cast relies on the handler receiving the same thread that was started here.
    thread_manager->start_thread(thread, [this](VMRThread *t) { _on_transfer_ready(static_cast<GetReadyThread *>(t)); });
}

void FileTransferTab::_on_transfer_ready(GetReadyThread *get_ready_thread)
{
    preparing = false;
    _set_get_ready_button_state(true);
    notifier().notify_thread_result(get_ready_thread);
    if (!get_ready_thread->success()) {
        // A failure is reported a second time with the status bar forced.
        notifier().notify_thread_result(get_ready_thread, {.force_status_bar = true});
        // Nothing is to start until a preparation succeeds; the last good tree stays.
        _set_transfer_button_state(false);
        return;
    }
    const QList<velmoracore::FileStatus> files = file_transfer_mgr->handler.source_file_status_list;
    auto *view = ui->file_transfer_tree_view;
    QAbstractItemModel *old = view->model();
    // The new model is parented to the view. Setting a model does not delete the previous one, so
    // it is removed below, but only if this view owns it; deleteLater puts that off until control
    // is back in the event loop.
    view->setModel(new VMRFileTransferTreeModel(view, _convert_file_status_list_to_tree_elements(files)));
    if (old && old->parent() == view)
        old->deleteLater();
    for (int c = 0; c < 3; ++c)
        view->resizeColumnToContents(c);
    ui->total_files_label->setText(QString::number(files.size()));
    // Summed in 64 bits, as a few large files already exceed the 32-bit range.
    qint64 total = 0;
    for (const auto &f : files)
        total += f.file_size;
    ui->total_size_label->setText(TextUtil::bytes_to_text(total));
    _set_transfer_button_state(true);
}

void FileTransferTab::_on_start_transfer()
{
    if (preparing)
        return;
    // Both stages are locked out until _on_transfer_finished, because the transfer uses the
    // manager that a new preparation would change.
    _set_transfer_button_state(false);
    _set_get_ready_button_state(false);
    // No model means nothing to reset; the transfer is started either way.
    if (auto *model = dynamic_cast<VMRFileTransferTreeModel *>(ui->file_transfer_tree_view->model()))
        model->reset_file_transfer_rates();
    auto *thread = new TransferThread(tab_widget, file_transfer_mgr, QStringLiteral("File transfer completed"),
                                      QStringLiteral("Could not transfer file"));
    thread_manager->start_thread(thread, [this](VMRThread *t) { _on_transfer_finished(static_cast<TransferThread *>(t)); });
}

void FileTransferTab::_on_transfer_finished(TransferThread *thread)
{
    // Whole or not, the target folder changed: the pages showing it list it again.
    runtime_snapshot_glbl().signals->on_file_transfer_finished(file_transfer_def);
    notifier().notify_thread_result(thread);
    _set_get_ready_button_state(true);
    // Enabled after a failure as well, so the user can start again without a new preparation.
    _set_transfer_button_state(true);
}

// Takes the same relay as the manager's callback, so the model is still updated through the queued
// connection and not inside this call.
void FileTransferTab::_on_file_package_transferred(const QString &file_path, qint64 transferred_length)
{
    Q_EMIT m_relay->package(file_path, transferred_length);
}

std::vector<std::shared_ptr<VMRFileTransferTreeElement>>
FileTransferTab::_convert_file_status_list_to_tree_elements(const QList<velmoracore::FileStatus> &file_status_list)
{
    std::vector<std::shared_ptr<VMRFileTransferTreeElement>> out;
    out.reserve(file_status_list.size());
    for (const auto &st : file_status_list) {
        // Milliseconds become seconds with the fraction kept: 1500 ms gives 1.5. A file without a
        // modification time gets 0.0.
        const double epoch = st.last_modified ? double(st.last_modified->toMSecsSinceEpoch()) / 1000.0 : 0.0;
        out.push_back(std::make_shared<VMRFileTransferTreeElement>(st.file_path, st.file_size, epoch));
    }
    return out;
}

// Builds a target path from a source path. With target "/data/", source "C:\in\a b.txt" and
// nothing to cut, the separators and the colon turn into slashes, "C//in/a b.txt", and the joined
// path ends as "/data/C/in/a_b.txt". Cutting "C:\in" first leaves "\a b.txt" and gives
// "/data/a_b.txt".
QString FileTransferTab::_generate_path_for_target(const QString &target_dir_path, QString source_path,
                                                   const std::optional<QString> &source_path_to_cut)
{
    if (source_path_to_cut && !source_path_to_cut->isEmpty()) {
        // The cut comes before the separators are changed, so the part to cut must be spelled as
        // in the source, backslashes included. Only its first occurrence is removed; if it is not
        // found, the path stays whole.
        const qsizetype at = source_path.indexOf(*source_path_to_cut);
        if (at >= 0)
            source_path.remove(at, source_path_to_cut->size());
    }
    source_path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    source_path.replace(QLatin1Char(':'), QLatin1Char('/'));
    // No separator is added here, so one must end the target or begin the remaining source path. A
    // doubled one is merged by the next step.
    QString joined = target_dir_path + source_path;
    joined.replace(QStringLiteral("//"), QStringLiteral("/"));
    // Applies to the joined path, so spaces in the target folder become underscores too.
    joined.replace(QLatin1Char(' '), QLatin1Char('_'));
    return joined;
}

} // namespace velmora

#include "file_transfer_tab.moc"
