/*
 * Lets the user choose the Cloud Worker, data source and sampling settings behind a worksheet, and
 * hands the accepted dialog to a callback that reads the answers from it. The worker selector
 * holds the choice: an entry's data is either a node pointer or a marker text, and the status
 * line, the source picker and OK all work from it. Fleet events arrive while the dialog is open
 * and either replace the figures shown or rebuild the list around the current choice. Construction
 * fills the selector first, then binds the panels, and adapts the look to the task last, because
 * that step touches widgets made before it.
 */
#include "modeling/modeling_prompts/cloud_worker_config_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/place_keeper.h"
#include "app/common_visuals/sampling_settings_widget.h"
#include "app/glyph_library/icon_manager.h"
#include "appdefs/text_util.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/base/uncaught.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/conn/vmr_conn.h"
#include "core/data/conn_conf.h"
#include "explorer/source_browser_window/exp2_picker.h"
#include "forms/machine_profile_form/machine_profile_form.h"
#include "forms/subset_panel_form/subset_panel_form.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QSignalBlocker>
#include <QTimer>

#include <cmath>

namespace velmora {

namespace {

// A real number as its shortest exact text, keeping ".0" on a whole value (16.0, 12.5).
QString real_text(double v)
{
    // The shortest form drops the fraction of a whole value, so 16.0 arrives here as "16" and gets
    // ".0" back, while 12.5 stays as it is. A text with an exponent is left alone, and the finite
    // test keeps ".0" off "inf" and "nan".
    QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(v) && !s.contains(u'.') && !s.contains(u'e'))
        s += QStringLiteral(".0");
    return s;
}

// Scales to fit inside w by h without distortion: a 100x50 image asked for at 32x32 becomes 32x16.
// An image that cannot be loaded comes back as the null pixmap, unscaled, and a label then shows
// no picture.
QPixmap fitted(const QString &path, int w, int h)
{
    const QPixmap p(path);
    return p.isNull() ? p : p.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The lines the selected worker's status line keeps room for.
constexpr int STATUS_LINES = 2;

} // namespace

// A null node_ means the worksheet has no worker yet: the selector then offers the workers of all
// regions instead of those of one, and the details panel is not filled.
CloudWorkerConfigDialog::CloudWorkerConfigDialog(QWidget *parent, OnOk on_ok, int parent_tab_id_,
                                                 velmoracore::ConnConfPtr conn_conf_,
                                                 std::optional<velmoracore::SamplingSettings> sampling_settings,
                                                 CloudWorkerConfigTask task_, velmoracore::CloudNodePtr node_,
                                                 std::optional<int> worker_id_)
    : VMRDialog(parent), ui(std::make_unique<Ui_CloudWorkerConfigDialogBase>())
{
    ui->setupUi(this);
    // Outside text (names, descriptions, figures) is never read as markup.
    for (QLabel *l : {ui->data_source_label, ui->selected_node_status_label})
        l->setTextFormat(Qt::PlainText);
    // The labels are found by the end of their object name, so a value label added to this frame
    // is covered only if its name ends the same way.
    for (QLabel *l : ui->cloud_node_details_frame->findChildren<QLabel *>())
        if (l->objectName().endsWith(QLatin1String("_value_label")))
            l->setTextFormat(Qt::PlainText);
    // The status line keeps its room while hidden and wraps within the dialog's width rather
    // than widening it: choosing a worker shows it without moving OK, and the rest below it,
    // under the pointer. Two lines, never more: a longer line is cut to them and is whole in its
    // tooltip.
    PlaceKeeper::keep_lines(ui->selected_node_status_label, STATUS_LINES);
    setWindowIcon(icons().cloud_icon);
    on_cloud_worker_config_ok = std::move(on_ok);
    parent_tab_id = parent_tab_id_;
    // Must not be null: refresh_ui reads its type and description before the constructor ends.
    conn_conf = std::move(conn_conf_);
    // The dialog's own copy: edits and Cancel never reach the opener's record.
    if (sampling_settings)
        _sampling_settings = std::make_shared<velmoracore::SamplingSettings>(*sampling_settings);
    task = task_;
    node = std::move(node_);
    worker_id = worker_id_;
    reload_requested = false;
    replicate_requested = false;
    // Set before the event connections and the first filling of the selector, which both go
    // through it.
    fleet_control = &CloudAppManagerFactory::get_singleton();

    ui->header_img_label->setPixmap(fitted(QStringLiteral(":/rc/img/toolbar/cloud-worker-config.png"), 50, 50));
    change_font_size(ui->node_details_button, FontChange{.increment_size = 1});
    connect(ui->node_details_button, &QToolButton::pressed, this, [this]() { velmoracore::run_ui_guarded([this]() { _on_node_details_button(); }); });
    // Null tells _bind_sampling_settings to create the editor on its first call; later calls reuse
    // it.
    sampling_settings_widget = nullptr;
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, [this]() { velmoracore::run_ui_guarded([this]() { _on_ok(); }); });
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, [this]() { velmoracore::run_ui_guarded([this]() { _on_cancel(); }); });
    connect(ui->reload_button, &QPushButton::clicked, this, [this]() { velmoracore::run_ui_guarded([this]() { _on_reload(); }); });
    connect(ui->replicate_button, &QPushButton::clicked, this, [this]() { velmoracore::run_ui_guarded([this]() { _on_replicate(); }); });
    connect(ui->cloud_nodes_combo, &QComboBox::currentIndexChanged, this,
            [this]() { velmoracore::run_ui_guarded([this]() { _on_selected_cloud_node_changed(); }); });
    // "Start New" acts only when the user activates it, never on a scroll through the list.
    connect(ui->cloud_nodes_combo, &QComboBox::activated, this,
            [this](int index) { velmoracore::run_ui_guarded([this, index]() { _on_cloud_nodes_combo_activated(index); }); });
    connect(ui->data_source_tool_button, &QToolButton::clicked, this,
            [this]() { velmoracore::run_ui_guarded([this]() { _on_data_source_tool_button_clicked(); }); });

    // The filter serves two ends: it refits the selector's width when its look changes, and it
    // notices keys and wheel turns on the closed selector.
    ui->cloud_nodes_combo->installEventFilter(this);
    // The refresh the opener started ends while the dialog is open: its figures are shown.
    fleet_control->events->connect_node_refreshed(this, [this](const velmoracore::CloudNodePtr &fresh) {
        velmoracore::run_ui_guarded([this, fresh]() {
            // The chosen worker's figures, once fetched, reach its status line.
            if (const velmoracore::CloudNodePtr chosen = get_selected_node();
                fresh && chosen && chosen->instance_id == fresh->instance_id)
                _update_selected_node_info(fresh);
            if (!node || !fresh || fresh->instance_id != node->instance_id)
                return;
            // The event brings a new record for the same worker, so the pointer is replaced before
            // binding; bind_node_info reads only from node.
            node = fresh;
            bind_node_info();
        });
    });

    // A worker that started (or stopped) while the dialog is open is listed as it is now.
    fleet_control->events->connect_cloud_nodes_changed(this, [this](const velmoracore::CloudRegionPtr &) {
        // A rebuild keeps the user's entry by instance id, so a change elsewhere in the fleet does
        // not undo a choice already made.
        velmoracore::run_ui_guarded([this]() { _populate_cloud_nodes_combo(); });
    });

    _populate_cloud_nodes_combo();
    refresh_ui();
    // Has to follow refresh_ui: the CHANGE_ENGINE case reaches into sampling_settings_widget,
    // which refresh_ui creates.
    _initialize_ui_with_reason();
}

// Defined here because ui is a smart pointer, and deleting what it holds needs the complete Ui
// type.
CloudWorkerConfigDialog::~CloudWorkerConfigDialog() = default;

// Binds everything except the list of workers, which _populate_cloud_nodes_combo fills by itself.
void CloudWorkerConfigDialog::refresh_ui()
{
    ui->selected_node_status_label->setText(QString());
    ui->selected_node_status_label->hide();
    _bind_data_source_info();
    _bind_sampling_settings();
    bind_node_info();
}

// ---- presentation per task

void CloudWorkerConfigDialog::_initialize_ui_with_reason()
{
    // These defaults serve each task that sets no title and text of its own, such as CHANGE_NODE
    // or REPLICATE.
    QString title = QStringLiteral("Cloud Worker Configuration");
    QString text = QStringLiteral(
        "View and edit the Cloud Worker configuration that powers your worksheet. Change sampling settings or load a "
        "different data source. Move to an entirely new Cloud Worker if you need more capacity.");
    switch (task) {
    case CloudWorkerConfigTask::UPLOAD_TO_CLOUD:
        title = QStringLiteral("Move to Cloud");
        text = QStringLiteral("Please select a Cloud Worker below to upload the data and start using Cloud Worker "
                              "features right away");
        // Moving to the cloud asks for a worker and nothing else, so the other groups are hidden.
        // The sampling editor still exists behind its hidden group, so
        // get_selected_sampling_settings can be called for this task too.
        ui->data_source_group_box->setVisible(false);
        ui->sampling_settings_groupbox->setVisible(false);
        ui->reload_button->setVisible(false);
        ui->replicate_button->setVisible(false);
        ui->node_details_button->setVisible(false);
        break;
    case CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE:
        title = QStringLiteral("Load from original source");
        text = QStringLiteral("Please select a Cloud Worker below in order to load fresh data and re-apply steps. You "
                              "can switch to an entirely new data source as well.");
        ui->reload_button->setVisible(false);
        ui->node_details_button->setVisible(false);
        highlight_widget(ui->cloud_node_settings_group_box);
        highlight_widget(ui->cloud_nodes_combo);
        break;
    case CloudWorkerConfigTask::CHANGE_DATA_SOURCE:
        highlight_widget(ui->data_source_group_box);
        highlight_widget(ui->data_source_label);
        highlight_widget(ui->data_source_tool_button);
        break;
    case CloudWorkerConfigTask::CHANGE_SAMPLING_SETTINGS:
        highlight_widget(ui->sampling_settings_groupbox);
        break;
    case CloudWorkerConfigTask::CHANGE_ENGINE:
        // These two widgets belong to the sampling editor itself, not to this dialog's form, so
        // the editor must already exist.
        highlight_widget(sampling_settings_widget->ui->advanced_settings_push_button);
        highlight_widget(sampling_settings_widget->ui->selected_advanced_settings_description_label);
        highlight_widget(ui->sampling_settings_groupbox);
        break;
    case CloudWorkerConfigTask::CHANGE_NODE:
        highlight_widget(ui->cloud_node_settings_group_box);
        highlight_widget(ui->cloud_nodes_combo);
        break;
    case CloudWorkerConfigTask::REPLICATE:
        highlight_widget(ui->replicate_button);
        break;
    case CloudWorkerConfigTask::VIEW_NODE_DETAILS:
        highlight_widget(ui->node_details_button);
        _show_cloud_node_details();
        break;
    case CloudWorkerConfigTask::DEFAULT:
        break;
    }
    // Both the show and the hide path set the button's arrow, so is_node_details_visible is right
    // from the first display on. VIEW_NODE_DETAILS is the one task that opens with the details
    // unfolded.
    if (task != CloudWorkerConfigTask::VIEW_NODE_DETAILS)
        _hide_cloud_node_details();
    setWindowTitle(title);
    ui->title_label->setText(text);
    // Comes after the groups have been shown or hidden and the text set, so the size matches what
    // is left.
    adjustSize();
}

// ---- data source and sampling

void CloudWorkerConfigDialog::_bind_data_source_info()
{
    ui->conn_img_label->setText(QString());
    // The icon is decoration: if looking it up throws, the failure goes to the debug log and the
    // source's description below is still shown. A type without an icon path clears the picture.
    try {
        const std::optional<QString> path = velmoracore::VMRConnIcons::get_icon_path(conn_conf->conn_type);
        ui->conn_img_label->setPixmap(path ? fitted(*path, 32, 32) : QPixmap());
    } catch (const std::exception &e) {
        logger().debug(QStringLiteral("Could not set connection icon: %1").arg(QString::fromUtf8(e.what())));
        ui->conn_img_label->setText(QString());
    }
    ui->data_source_label->setText(conn_conf->friendly_long_desc());
}

void CloudWorkerConfigDialog::_bind_sampling_settings()
{
    // The first call creates the editor as a child of the dialog and puts it in the layout. Later
    // calls, as after a new data source, load the current settings into the same editor, so
    // pointers to it stay valid.
    if (!sampling_settings_widget) {
        sampling_settings_widget = new SamplingSettingsWidget(this, _sampling_settings);
        // With no settings given, the editor supplies an object of its own. That pointer is
        // remembered before the user can edit, so that get_selected_sampling_settings can tell an
        // untouched default from a real choice.
        if (!_sampling_settings)
            m_editor_default = sampling_settings_widget->get_selected_sampling_settings();
        sampling_settings_widget->display();
        ui->sampling_settings_vertical_layout->addWidget(sampling_settings_widget);
    } else {
        sampling_settings_widget->initialize(_sampling_settings);
    }
}

std::optional<velmoracore::SamplingSettings> CloudWorkerConfigDialog::get_selected_sampling_settings() const
{
    const velmoracore::SamplingSettingsPtr s = sampling_settings_widget->get_selected_sampling_settings();
    if (!s)
        return std::nullopt;
    // Both tests are needed. The same object with default values means nothing was chosen, so the
    // answer is none. If that object was edited, its values differ and it is returned; settings
    // that were passed in are another object and are returned even when they equal the defaults.
    if (s == m_editor_default && *s == velmoracore::SamplingSettings::create_default_instance())
        return std::nullopt;
    return *s;
}

void CloudWorkerConfigDialog::_on_data_source_tool_button_clicked()
{
    Explore2TaskArgs args;
    // Without a chosen worker args.regions is not set here, so this dialog puts no region limit on
    // the picker.
    args.ok_button_text = QStringLiteral("Select");
    // A chosen worker reaches only its own region's sources.
    if (const velmoracore::CloudNodePtr selected = get_selected_node(); selected && selected->region)
        args.regions = QList<velmoracore::CloudRegionPtr>{selected->region};
    const Explore2Task picker_task(Explore2Mode::SELECT_PATH, args);
    const Explore2ResultBasePtr picked = run_exp2_picker(this, picker_task);
    // A null answer leaves the source, the settings and the chosen worker as they were.
    if (!picked)
        return;
    const auto result = std::dynamic_pointer_cast<Explore2Result>(picked);
    // Thrown before any member is changed, so an unexpected kind of result leaves the dialog's
    // state whole.
    if (!result || !result->conn_conf)
        throw std::logic_error("The data source picker did not answer a data source");
    conn_conf = result->conn_conf;
    // The dialog's own copy, as for the opener's settings.
    _sampling_settings = result->sampling_settings
        ? std::make_shared<velmoracore::SamplingSettings>(*result->sampling_settings)
        : nullptr;
    // For a local file or in-memory source the selector goes back to "Please select" and the
    // details fold up; the user can still choose a worker afterwards.
    if (conn_conf->conn_type == velmoracore::VMRConn::LOCAL_FILE || conn_conf->conn_type == velmoracore::VMRConn::IN_MEMORY) {
        _set_selected_node_as_none();
        _hide_cloud_node_details();
    }
    // Both panels are bound again only after conn_conf and _sampling_settings have been replaced,
    // so they show the new source together with its own settings.
    _bind_data_source_info();
    _bind_sampling_settings();
    adjustSize();
}

// ---- worker selector

void CloudWorkerConfigDialog::_populate_cloud_nodes_combo()
{
    QComboBox *combo = ui->cloud_nodes_combo;
    // A list made again keeps the entry the user chose.
    const velmoracore::CloudNodePtr chosen = combo->count() > 0 ? get_selected_node() : nullptr;
    const QString keep_id = chosen ? chosen->instance_id : QString();
    std::optional<int> kept;
    // Clearing and refilling would otherwise emit currentIndexChanged for passing states. Since
    // the final choice is not signalled either, the handler is called by hand at the end. The
    // choice has to be read before clear().
    const QSignalBlocker quiet(combo);
    combo->clear();
    // The first entry added to an empty combo becomes the current one, so this stays chosen when
    // neither a kept nor a current worker is found below.
    combo->addItem(icons().cloud_icon, QStringLiteral("Please select"), PLEASE_SELECT);
    // A worksheet that already has a worker is offered only that worker's region; otherwise each
    // region is listed.
    const QList<velmoracore::CloudRegionPtr> regions =
        node ? QList<velmoracore::CloudRegionPtr>{node->region} : fleet_control->get_region_list();
    std::optional<int> selected;
    for (const velmoracore::CloudRegionPtr &region : regions) {
        if (!region)
            continue;
        const CloudAppManager::NodeList nodes = fleet_control->get_node_list(region);
        if (!nodes || nodes->isEmpty())
            continue;
        // Index of the last entry so far, raised just before each worker is added. With only
        // "Please select" present the count is 1, position starts at 0 and the first worker gets
        // 1. Skipped workers do not raise it, so it keeps matching the combo's index.
        int position = combo->count() - 1;
        for (const velmoracore::CloudNodePtr &n : *nodes) {
            // The stopped local worker is offered too: choosing it starts it.
            if (!n)
                continue;
            // Only a local container can be offered while stopped; workers of other regions are
            // listed only when ready.
            const bool startable = region->is_local_container() && !n->ready && n->can_start();
            // The start has finished. Clearing the id lets the same worker be started again should
            // it stop later.
            if (n->ready && n->instance_id == m_starting_id)
                m_starting_id.clear();
            if (!n->ready && !startable)
                continue;
            ++position;
            QString text = region->is_local_container() ? region->long_name
                                                        : region->long_name + QStringLiteral(" - ") + n->name;
            if (startable)
                text += n->instance_id == m_starting_id ? STARTING_SUFFIX : STOPPED_SUFFIX;
            if (!keep_id.isEmpty() && n->instance_id == keep_id)
                kept = position;
            // Marks the worksheet's own worker and remembers its place as the fallback choice.
            if (node && node->instance_id == n->instance_id) {
                selected = position;
                text += QStringLiteral(" - current");
                _update_selected_node_info(node);
            }
            combo->addItem(icons().cloud_icon, text, QVariant::fromValue(n));
        }
    }
    // The user's earlier choice wins over the worksheet's current worker; the latter counts on the
    // first filling, or when the chosen worker has left the list.
    if (kept)
        combo->setCurrentIndex(*kept);
    else if (selected)
        combo->setCurrentIndex(*selected);
    // Added last, after the choice is set, so it shifts no remembered index and is not
    // preselected.
    combo->addItem(icons().launch_icon(), QStringLiteral("Start New"), LAUNCH_NEW);
    _fit_selector_width();
    // Stands in for the signal blocked above, so the status line matches the entry now chosen.
    _on_selected_cloud_node_changed();
}

void CloudWorkerConfigDialog::_fit_selector_width()
{
    // Room for the longest entry, so the dialog widens for it; an entry is cut only where the
    // screen itself lacks the room.
    QComboBox *combo = ui->cloud_nodes_combo;
    // The closed selector and its open list are measured apart, since they draw the same entries
    // with different margins.
    int wanted = PlaceKeeper::width_for_entries(combo);
    // The open list draws its entries as menu items, with room for a check mark besides: its
    // own delegate adds that room to the text's width (the view measures only rows on screen).
    QAbstractItemView *view = combo->view();
    int list_wanted = 0;
    for (int i = 0; i < combo->count(); ++i) {
        QStyleOptionViewItem item;
        item.initFrom(view);
        // The delegate is given the full width of the text, so its size hint is not based on a
        // narrower, cut entry.
        item.rect = QRect(0, 0, view->fontMetrics().horizontalAdvance(combo->itemText(i)), view->fontMetrics().height());
        const QModelIndex at = combo->model()->index(i, combo->modelColumn());
        list_wanted = std::max(list_wanted, view->itemDelegate()->sizeHint(item, at).width());
    }
    list_wanted += 2 * view->frameWidth();
    if (const QScreen *s = screen()) {
        // Both widths are capped at three quarters of the usable screen, for example 1440 of 1920
        // pixels.
        wanted = std::min(wanted, s->availableGeometry().width() * 3 / 4);
        list_wanted = std::min(list_wanted, s->availableGeometry().width() * 3 / 4);
    }
    // Tests for a difference, not for growth, so the selector also narrows again when its longest
    // entry leaves the list.
    if (combo->minimumWidth() != wanted)
        combo->setMinimumWidth(wanted);
    if (combo->view()->minimumWidth() != list_wanted)
        combo->view()->setMinimumWidth(list_wanted);
}

void CloudWorkerConfigDialog::_start_stopped_worker(const velmoracore::CloudNodePtr &n)
{
    // Repeated requests are harmless: a worker that is ready, cannot start or is already being
    // started is left alone. Both choosing an entry and pressing OK lead here, often for the same
    // worker.
    if (!n || n->ready || !n->can_start() || m_starting_id == n->instance_id)
        return;
    // Set before the list is rebuilt, because the entry's suffix and the status line compare
    // against this id to say "starting" instead of "stopped". It holds one worker at a time.
    m_starting_id = n->instance_id;
    fleet_control->start_or_reboot(n, /*reboot=*/false);
    _populate_cloud_nodes_combo();
}

velmoracore::CloudNodePtr CloudWorkerConfigDialog::get_selected_node() const
{
    // "Please select" and "Start New" carry texts instead of a node, so the type check turns them,
    // and an empty selector, into null. Callers must expect that.
    const QVariant data = ui->cloud_nodes_combo->currentData();
    return data.metaType() == QMetaType::fromType<velmoracore::CloudNodePtr>()
        ? data.value<velmoracore::CloudNodePtr>()
        : nullptr;
}

void CloudWorkerConfigDialog::_on_selected_cloud_node_changed()
{
    // "Start New" matches neither branch, so passing over it leaves the status line as it was.
    const QVariant data = ui->cloud_nodes_combo->currentData();
    if (data.metaType() == QMetaType::fromType<velmoracore::CloudNodePtr>())
        _update_selected_node_info(data.value<velmoracore::CloudNodePtr>());
    else if (data.toString() == PLEASE_SELECT)
        // The line never describes a worker that is no longer chosen.
        _update_selected_node_info(nullptr);
}

// Only observes: the event goes on to the base class in each case. The width is refitted from a
// zero timer, once the change of font or style has been handled, because measuring earlier could
// use the old look.
bool CloudWorkerConfigDialog::eventFilter(QObject *watched, QEvent *event)
{
    // The font and style the selector paints with are known once it is polished or changes.
    if (watched == ui->cloud_nodes_combo &&
        (event->type() == QEvent::Polish || event->type() == QEvent::FontChange ||
         event->type() == QEvent::StyleChange || event->type() == QEvent::Show))
        QTimer::singleShot(0, this, [this]() { _fit_selector_width(); });
    // On a closed combo, arrow keys and the wheel change the entry and emit activated just as a
    // click does. Without the flag, scrolling onto "Start New" would close the dialog and launch a
    // worker. With the list open, keys only move the highlight until the user confirms, so that
    // case is left out.
    if (watched == ui->cloud_nodes_combo && (event->type() == QEvent::KeyPress || event->type() == QEvent::Wheel)
        && !ui->cloud_nodes_combo->view()->isVisible()) {
        // The combo handles the event after this filter; the flag drops once it has.
        m_scrolling_closed_selector = true;
        QTimer::singleShot(0, this, [this]() { m_scrolling_closed_selector = false; });
    }
    return VMRDialog::eventFilter(watched, event);
}

void CloudWorkerConfigDialog::_on_cloud_nodes_combo_activated(int index)
{
    // The entry may have changed through scrolling, and the status line follows it, but nothing is
    // started or launched. A stopped worker reached this way is started by OK instead.
    if (m_scrolling_closed_selector)
        return;
    const QVariant data = ui->cloud_nodes_combo->itemData(index);
    if (data.toString() == LAUNCH_NEW)
        _launch_new();
    else if (data.metaType() == QMetaType::fromType<velmoracore::CloudNodePtr>())
        _start_stopped_worker(data.value<velmoracore::CloudNodePtr>());
}

void CloudWorkerConfigDialog::_launch_new()
{
    // The dialog ends as cancelled first, so the OK callback does not run and the worksheet keeps
    // its set-up while a new worker is launched.
    _on_cancel();
    // The region of the worksheet's own worker comes first, then the preferred one; the message
    // appears only when there is neither.
    velmoracore::CloudRegionPtr region = _current_worker_region();
    if (!region)
        region = fleet_control->get_preferred_region();
    if (region)
        fleet_control->launch_with_dialog(region);
    else
        alerts->information(QStringLiteral(
            "You do not have an active Cloud Worker configuration. Please open settings to configure."));
}

void CloudWorkerConfigDialog::_set_selected_node_as_none()
{
    // findData answers -1 when the entry is absent, and the choice then stays. Otherwise the index
    // change emits its signal, which also clears the status line.
    const int i = ui->cloud_nodes_combo->findData(PLEASE_SELECT);
    if (i > -1)
        ui->cloud_nodes_combo->setCurrentIndex(i);
}

velmoracore::CloudRegionPtr CloudWorkerConfigDialog::_current_worker_region() const
{
    return node ? node->region : nullptr;
}

// ---- status line and details

void CloudWorkerConfigDialog::_update_selected_node_info(const velmoracore::CloudNodePtr &n)
{
    QLabel *label = ui->selected_node_status_label;
    if (!n) {
        label->setText(QString());
        label->hide();
        return;
    }
    // A local container goes by its region's name, the same name its entry has in the selector.
    const QString lead = n->region && n->region->is_local_container() ? n->region->long_name : n->name;
    if (!n->ready) {
        label->setText(lead + (n->instance_id == m_starting_id ? QStringLiteral(" is starting..")
                                                               : QStringLiteral(" is stopped: choosing it starts it")));
        label->show();
        return;
    }
    // Figures not fetched yet: no line rather than one with blanks for them.
    if (!n->free_mem_gb) {
        label->setText(QString());
        label->hide();
        return;
    }
    // A size flagged as whole is shown without a fraction, others through real_text. With 7.25
    // free and 45.0 percent the line ends in "has 7.25GB free memory (45.0%)"; without a
    // percentage the brackets are left out.
    const QString gb = n->free_mem_gb_is_whole ? QString::number(qint64(*n->free_mem_gb)) : real_text(*n->free_mem_gb);
    QString line = lead + QStringLiteral(" has ") + gb + QStringLiteral("GB free memory");
    if (n->free_mem_percentage)
        line += QStringLiteral(" (") + real_text(*n->free_mem_percentage) + QStringLiteral("%)");
    label->setText(line);
    label->show();
}

void CloudWorkerConfigDialog::bind_node_info()
{
    if (!node)
        return;
    ui->region_name_value_label->setText(node->region ? node->region->name : QString());
    ui->cloud_node_name_value_label->setText(node->name);
    ui->instance_id_value_label->setText(node->instance_id);
    ui->instance_type_value_label->setText(node->instance_type_def.instance_type);
    ui->cloud_node_state_value_label->setText(velmoracore::node_state_text(node->state));
    ui->node_version_value_label->setText(node->version);
    const auto &type = node->instance_type_def;
    ui->cpu_value_label->setText(QString::number(type.cpu_count));
    ui->gpu_value_label->setText(QString::number(type.gpu_cores));
    // The catalogue's whole sizes show as whole numbers (16 GB), others as they are (15.5 GB).
    const bool whole_gb = std::isfinite(type.memory_gb) && type.memory_gb == std::trunc(type.memory_gb)
        && std::abs(type.memory_gb) < 1e15;
    // The finite and magnitude tests protect the cast to qint64, which is undefined for a value
    // out of range; anything that fails them goes through real_text.
    ui->total_memory_value_label->setText((whole_gb ? QString::number(qint64(type.memory_gb)) : real_text(type.memory_gb))
                                          + QStringLiteral(" GB"));
    // Without statistics the free memory and worker count labels keep their present text, so a
    // record lacking them does not blank earlier figures.
    if (node->system_stat) {
        const std::optional<qint64> free = node->free_mem_bytes;
        ui->free_memory_value_label->setText(free ? TextUtil::bytes_to_text(*free) : QString());
        // No percentage of an instance type without a memory size.
        QString pct;
        // Truncates instead of rounding: 5 GB free of 16 GB is 31.25 and shows as 31. The
        // catalogue size is turned into bytes with a factor of 1024 at each step, to match
        // free_mem_bytes.
        if (free && type.memory_gb > 0)
            pct = QString::number(qint64(std::trunc(double(*free) * 100 / (type.memory_gb * 1024 * 1024 * 1024))));
        ui->free_memory_percentage_value_label->setText(pct);
        ui->workers_value_label->setText(node->workers_count ? QString::number(*node->workers_count) : QString());
    }
    _bind_worker_status();
}

void CloudWorkerConfigDialog::_bind_worker_status()
{
    if (!node)
        return;
    ui->worker_id_value_label->setText(worker_id ? QString::number(*worker_id) : QString());
    // Memory and process id may be missing independently of each other, so each label is written
    // only when its own value is there.
    const auto [process_id, memory] = node->get_worker_stat(worker_id);
    if (memory)
        ui->worker_memory_value_label->setText(TextUtil::bytes_to_text(*memory));
    if (process_id)
        ui->process_id_value_label->setText(QString::number(*process_id));
}

bool CloudWorkerConfigDialog::is_node_details_visible() const
{
    // The arrow is the record of the state. The frame's own isVisible() would be false until the
    // dialog itself is shown, so the arrow and the frame must be changed together, as the show and
    // hide methods do.
    return ui->node_details_button->arrowType() == Qt::DownArrow;
}

void CloudWorkerConfigDialog::_on_node_details_button()
{
    if (is_node_details_visible())
        _hide_cloud_node_details();
    else
        _show_cloud_node_details();
}

void CloudWorkerConfigDialog::_show_cloud_node_details()
{
    ui->node_details_button->setArrowType(Qt::DownArrow);
    ui->cloud_node_details_frame->setVisible(true);
    adjustSize();
}

void CloudWorkerConfigDialog::_hide_cloud_node_details()
{
    ui->node_details_button->setArrowType(Qt::RightArrow);
    ui->cloud_node_details_frame->setVisible(false);
    adjustSize();
}

// ---- outcome

void CloudWorkerConfigDialog::_on_ok()
{
    // Checked for each task, and also for Reload and Replicate, which end here too. Pressing OK
    // again while the worker is starting repeats the message but does not start it twice.
    if (const velmoracore::CloudNodePtr chosen = get_selected_node(); chosen && !chosen->ready) {
        // A stopped worker cannot take the task yet: it is started, and OK waits for it.
        _start_stopped_worker(chosen);
        alerts->information(QStringLiteral("The Cloud Worker is starting. Press OK again once it is ready."));
        return;
    }
    // Only the upload insists on a worker. For other tasks the dialog can be accepted with none
    // chosen, so the callback must handle a null get_selected_node().
    if (task == CloudWorkerConfigTask::UPLOAD_TO_CLOUD && !get_selected_node()) {
        // The command that asked for the upload would otherwise silently do nothing.
        MsgBoxErrorArgs args;
        args.user_error = true;
        alerts->error(QStringLiteral("Please select a Cloud Worker to move the data to."), args);
        return;
    }
    // The dialog is closed before the callback runs; the callback then reads the answers from the
    // dialog passed to it.
    accept();
    if (on_cloud_worker_config_ok)
        on_cloud_worker_config_ok(this);
}

void CloudWorkerConfigDialog::_on_reload()
{
    // Set before _on_ok, because the callback runs inside that call and could not see the flag if
    // it were set afterwards. The same holds for replicate_requested.
    reload_requested = true;
    _on_ok();
}

void CloudWorkerConfigDialog::_on_replicate()
{
    replicate_requested = true;
    _on_ok();
}

void CloudWorkerConfigDialog::_on_cancel()
{
    reject();
}

} // namespace velmora
