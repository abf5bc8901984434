/*
 * Runs the container settings page: it loads the stored engine and the enable switch, starts three
 * background checks and redraws from their answers. Each check begins in a start method that
 * raises a generation number and hands a task to thread_manager; the matching finished method
 * drops outdated or failed results and uses the rest. Engine and image answers meet in
 * _update_engine_display, which combines them with the enable check box, while the version answer
 * feeds _set_pull.
 */
#include "settings/preference_panels/settings_container_widget.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/get_available_container_image_versions_thread.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/cloud/container_helper.h"
#include "core/os/os_helper.h"
#include "settings/preference_jobs/check_container_status_thread.h"
#include "settings/preference_jobs/check_vmr_container_images_thread.h"

#include <QDesktopServices>
#include <QUrl>

namespace velmora {

namespace {
// Joins a configured base address and a path that must begin with a slash. All trailing slashes of
// the base go first, so "docs//" with "/start" gives "docs/start"; an empty base returns the path
// alone.
QString site_page(const QString &base, const QString &path)
{
    QString b = base;
    while (b.endsWith(QLatin1Char('/')))
        b.chop(1);
    return b + path;
}
} // namespace

QString SettingsContainerWidget::PULL_CONTAINER_IMG_TEMPLATE()
{
    return QStringLiteral("ENGINE pull ") + velmoracore::ContainerHelper().image_repository() + QStringLiteral(":VERSION");
}

// The order matters. refresh_ui moves the combo to the stored engine, and the handlers are
// connected last so that this move does not reach _on_container_eng_combo_changed, whose save
// would write the check box to core_conf before it has been loaded from there.
SettingsContainerWidget::SettingsContainerWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui_SettingsContainerConfWidget>())
{
    ui->setupUi(this);
    // The ticks and the ready label show only what a check found.
    ui->container_header_ok_img_label->setVisible(false);
    ui->container_ready_label->setVisible(false);
    ui->vmr_container_header_ok_img_label->setVisible(false);
    refresh_ui();
    // Start values, so the pull button has an engine and an image to work with until a version
    // check succeeds.
    _set_pull(QStringLiteral("docker"), QStringLiteral("latest"));
    // Both texts must be read before an image check rewrites them; _update_ui_for_existing_images
    // puts them back when no image is found.
    vmr_container_image_label_original_text = ui->vmr_container_image_label->text();
    pull_button_original_text = ui->pull_button->text();
    ui->enable_containers_check->setChecked(core_conf->cloud__local_container_enabled);
    // setChecked does not emit clicked, the signal connected for this box, so the dependent
    // widgets are shown or hidden by a direct call.
    _on_enable_containers_check();
    _create_event_handlers();
}

SettingsContainerWidget::~SettingsContainerWidget() = default;

void SettingsContainerWidget::_create_event_handlers()
{
    connect(ui->refresh_container_status_button, &QPushButton::clicked, this, [this]() { _on_refresh_container_status(); });
    connect(ui->refresh_vmr_container_images_button, &QPushButton::clicked, this, [this]() { _on_refresh_vmr_container_image_status(); });
    connect(ui->container_eng_combo, &QComboBox::currentTextChanged, this, [this]() { _on_container_eng_combo_changed(); });
    connect(ui->pull_button, &QPushButton::clicked, this, [this]() { _on_run_pull_command(); });
    connect(ui->enable_containers_check, &QCheckBox::clicked, this, [this]() { _on_enable_containers_check(); });
}

// A false flag alone is not enough for the not-ready widget: before the first engine answer
// container_is_running is false too, but nothing is known yet and the widget stays hidden. All
// four widgets are recomputed from stored state, so the engine and image checks may finish in
// either order.
void SettingsContainerWidget::_update_engine_display()
{
    const bool enabled = ui->enable_containers_check->isChecked();
    const bool known = container_status_known.has_value();
    ui->container_header_ok_img_label->setVisible(enabled && known && container_is_running);
    ui->container_ready_label->setVisible(known && container_is_running);
    ui->container_not_ready_widget->setVisible(enabled && known && !container_is_running);
    ui->vmr_container_header_ok_img_label->setVisible(enabled && m_images_known && m_images_found);
}

void SettingsContainerWidget::_on_enable_containers_check()
{
    const bool enabled = ui->enable_containers_check->isChecked();
    ui->vmr_image_groupbox->setVisible(enabled);
    ui->container_engine_widget->setVisible(enabled);
    _update_engine_display();
}

// Sets the pull's engine and image together with the label, so the command shown matches what
// _on_run_pull_command runs. With "podman" and "1.2" the label reads "podman pull", the repository
// and ":1.2".
void SettingsContainerWidget::_set_pull(const QString &engine, const QString &version)
{
    pull_engine = engine;
    pull_image_ref = velmoracore::ContainerHelper().image_repository() + QStringLiteral(":") + version;
    ui->pull_command_label->setText(PULL_CONTAINER_IMG_TEMPLATE().replace(QStringLiteral("ENGINE"), engine).replace(QStringLiteral("VERSION"), version));
}

void SettingsContainerWidget::_on_run_pull_command()
{
    const QString command = ui->pull_command_label->text();
    const QString word = velmoracore::OSHelper::is_windows() ? QStringLiteral("command prompt") : QStringLiteral("terminal");
    try {
        velmoracore::ContainerHelper::pull_image(pull_engine, pull_image_ref);
        alerts->information(QStringLiteral("Opening a ") + word +
                                QStringLiteral(" window to start pulling the container image.\n\nDepending on your internet speed, the download can take anywhere between 5 to 20 minutes.\n\nOnce the pull is completed, please open this page and click refresh."),
                            {.title = QStringLiteral("Starting pull"), .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
    } catch (...) {
        alerts->error(QStringLiteral("Could not open the ") + word + QStringLiteral(" window to pull container image.\n\nPlease open a new ") + word +
                      QStringLiteral(" window and run the below command:\n\n") + command);
    }
}

void SettingsContainerWidget::save()
{
    // Lower case is the stored form: "Docker" becomes "docker", which refresh_ui compares against
    // when it sets the combo.
    core_conf->container__engine = ui->container_eng_combo->currentText().toLower();
    core_conf->cloud__local_container_enabled = ui->enable_containers_check->isChecked();
    fleet_control->refresh_regions();
}

void SettingsContainerWidget::_on_container_eng_combo_changed()
{
    // Saving has to come first, because refresh_ui sets the combo from core_conf and would
    // otherwise put the previous engine back. After the save it sets the text already selected,
    // which emits no change signal, so the two methods do not keep calling each other.
    save();
    refresh_ui();
}

void SettingsContainerWidget::refresh_ui()
{
    _on_refresh_container_status();
    _on_refresh_vmr_container_image_status();
    const QString engine = core_conf->container__engine;
    if (engine == QLatin1String("docker"))
        ui->container_eng_combo->setCurrentText(QStringLiteral("Docker"));
    else if (engine == QLatin1String("podman"))
        ui->container_eng_combo->setCurrentText(QStringLiteral("Podman"));
    else
        logger->error(QStringLiteral("Unknown engine ") + engine + QStringLiteral(" in core.conf"));
}

void SettingsContainerWidget::_on_refresh_container_status() { _start_check_container_status_thread(); }

void SettingsContainerWidget::_start_check_container_status_thread()
{
    // The number is captured by value with the task. Two quick refreshes give 1 and 2; when the
    // first answer arrives, 1 no longer equals m_status_generation and is dropped, whatever order
    // the tasks finish in.
    const int generation = ++m_status_generation;
    auto *thread = new CheckContainerStatusThread(this);
    thread_manager.start_thread(thread, [this, generation](VMRThread *t) {
        _check_container_status_thread_finished(static_cast<CheckContainerStatusThread *>(t), generation);
    });
}

void SettingsContainerWidget::_check_container_status_thread_finished(CheckContainerStatusThread *thread, int generation)
{
    if (generation != m_status_generation)
        return; // a newer check was started
    // A failed check is only logged, so the page keeps the last successful answer.
    if (!thread->success()) {
        logger->error(QStringLiteral("CheckContainerStatusThread failed. ") + thread->op_result.msgs.join(QStringLiteral(", ")));
        return;
    }
    container_is_running = thread->container_is_running;
    // Assigning false also gives the optional a value, which is what _update_engine_display tests:
    // a stopped engine is a known state, unlike no answer yet.
    container_status_known = container_is_running;
    _update_engine_display();
}

void SettingsContainerWidget::_on_refresh_vmr_container_image_status()
{
    _start_check_vmr_container_image_thread();
    _start_check_vmr_available_container_image_thread();
}

void SettingsContainerWidget::_start_check_vmr_container_image_thread()
{
    const int generation = ++m_images_generation;
    auto *thread = new CheckVmrContainerImagesThread(this);
    thread_manager.start_thread(thread, [this, generation](VMRThread *t) {
        _check_vmr_container_image_thread_finished(static_cast<CheckVmrContainerImagesThread *>(t), generation);
    });
}

void SettingsContainerWidget::_check_vmr_container_image_thread_finished(CheckVmrContainerImagesThread *thread, int generation)
{
    if (generation != m_images_generation)
        return;
    if (!thread->success()) {
        logger->error(QStringLiteral("CheckVmrContainerImagesThread failed. ") + thread->op_result.msgs.join(QStringLiteral(", ")));
        return;
    }
    _update_ui_for_existing_images(thread->image_versions);
}

void SettingsContainerWidget::_update_ui_for_existing_images(const std::optional<QStringList> &image_versions)
{
    // No list and an empty list both count as a finished check that found nothing.
    m_images_known = true;
    m_images_found = image_versions && !image_versions->isEmpty();
    _update_engine_display();
    if (!m_images_found) {
        ui->vmr_container_image_label->setText(vmr_container_image_label_original_text);
        ui->pull_button->setText(pull_button_original_text);
        return;
    }
    QStringList escaped;
    // The label below shows HTML, so tags are escaped to appear as text and not be read as markup;
    // the help address is escaped for the attribute it goes into.
    for (const QString &v : *image_versions)
        escaped << v.toHtmlEscaped();
    const QString help = site_page(core_conf->general__docs_url, QStringLiteral("/setup-guide/#local-container")).toHtmlEscaped();
    ui->vmr_container_image_label->setText(
        QStringLiteral("<html><head/><body>\n            <p>You have successfully pulled image(s): ") + escaped.join(QStringLiteral(", ")) +
        QStringLiteral("</p>\n            <p>You can view and start Cloud Workers by clicking the Cloud button on the toolbar.</p>\n            <p>To troubleshoot issues, please run the below command or ") +
        QStringLiteral("<a href=\"") + help + QStringLiteral("\">view container \n            help page</a>") +
        QStringLiteral(".</p>\n            </body></html>"));
    ui->pull_button->setText(QStringLiteral(" Pull a fresh container image"));
}

void SettingsContainerWidget::_start_check_vmr_available_container_image_thread()
{
    const int generation = ++m_versions_generation;
    auto *thread = new GetAvailableContainerImageVersionsThread(this);
    thread_manager.start_thread(thread, [this, generation](VMRThread *t) {
        _check_vmr_available_container_image_thread_finished(static_cast<GetAvailableContainerImageVersionsThread *>(t), generation);
    });
}

void SettingsContainerWidget::_check_vmr_available_container_image_thread_finished(GetAvailableContainerImageVersionsThread *thread,
                                                                                   int generation)
{
    if (generation != m_versions_generation)
        return;
    if (!thread->success()) {
        logger->error(QStringLiteral("GetAvailableContainerImageVersionsThread failed. ") + thread->op_result.msgs.join(QStringLiteral(", ")));
        return;
    }
    // The pull command is updated before the question below, which waits for the user's answer.
    // With no latest_possible_image_v there is nothing to ask.
    _update_ui_for_available_versions(thread->latest_suitable_image_v);
    if (!thread->latest_possible_image_v)
        return;
    const auto answer = alerts->question(
        QStringLiteral("A newer Velmora AI Cloud Worker version ") + *thread->latest_possible_image_v +
            QStringLiteral(" is available and it is not compatible with your app version ") + AppDef::APP_VERSION() +
            QStringLiteral("\n\nWould you like to open the download page to update your app?"),
        {.title = QStringLiteral("New version available"),
         .buttons = QMessageBox::Yes | QMessageBox::No,
         .default_button = QMessageBox::Yes,
         .custom_pixmap_resource = QStringLiteral(":/rc/img/velmora_32_32.png")});
    if (answer == QMessageBox::Yes)
        QDesktopServices::openUrl(QUrl(site_page(core_conf->general__website_url, QStringLiteral("/get-started/"))));
}

void SettingsContainerWidget::_update_ui_for_available_versions(const QString &latest_suitable_image_v)
{
    // Tags the registry gives are checked safe; anything else falls back to "latest".
    const QString version = velmoracore::ContainerHelper::is_safe_tag(latest_suitable_image_v) ? latest_suitable_image_v : QStringLiteral("latest");
    // The engine comes from the combo as it stands now, so this is also where a changed engine
    // enters the pull command, once the version check started by refresh_ui has succeeded.
    _set_pull(ui->container_eng_combo->currentText().toLower(), version);
}

} // namespace velmora
