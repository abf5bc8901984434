#pragma once

#include "app/job_coordination/thread_manager.h"
#include "forms/local_runtime_form/local_runtime_form.h"
#include "settings/preference_panels/settings_widget.h"

#include <QStringList>

#include <memory>
#include <optional>

namespace velmora {

class CheckContainerStatusThread;
class CheckVmrContainerImagesThread;
class GetAvailableContainerImageVersionsThread;

// The Container page: local container support, the engine and whether it runs, the worker
// images present locally and the pull of a suitable one. Its three checks run as background
// tasks; of each kind only the latest started decides what the page shows.
class SettingsContainerWidget : public SettingsWidget {
    Q_OBJECT
public:
    // "ENGINE pull " + the worker image's repository + ":VERSION" (ENGINE, VERSION replaced).
    static QString PULL_CONTAINER_IMG_TEMPLATE();

    explicit SettingsContainerWidget(QWidget *parent);
    ~SettingsContainerWidget() override;

    void _on_enable_containers_check();
    void _on_run_pull_command();
    void save();
    void _on_container_eng_combo_changed();
    void refresh_ui();
    void _on_refresh_container_status();
    void _on_refresh_vmr_container_image_status();

    std::unique_ptr<Ui_SettingsContainerConfWidget> ui;
    // The last answer of a successful engine check; none before one.
    bool container_is_running = false;
    std::optional<bool> container_status_known;
    ThreadManager thread_manager;
    QString vmr_container_image_label_original_text;
    QString pull_button_original_text;
    // What the pull runs (the label only shows it).
    QString pull_engine;
    QString pull_image_ref;

private:
    void _create_event_handlers();
    void _start_check_container_status_thread();
    void _check_container_status_thread_finished(CheckContainerStatusThread *thread, int generation);
    void _update_ui_for_existing_images(const std::optional<QStringList> &image_versions = std::nullopt);
    void _update_ui_for_available_versions(const QString &latest_suitable_image_v = QStringLiteral("latest"));
    void _start_check_vmr_container_image_thread();
    void _check_vmr_container_image_thread_finished(CheckVmrContainerImagesThread *thread, int generation);
    void _start_check_vmr_available_container_image_thread();
    void _check_vmr_available_container_image_thread_finished(GetAvailableContainerImageVersionsThread *thread, int generation);
    void _update_engine_display();
    void _set_pull(const QString &engine, const QString &version);

    int m_status_generation = 0;
    int m_images_generation = 0;
    int m_versions_generation = 0;
    bool m_images_found = false;
    bool m_images_known = false;
};

} // namespace velmora
