#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/base/records_fwd.h"
#include "core/cloud/regions.h"
#include "core/data/sampling_settings.h"
#include "modeling/modeling_prompts/cloud_worker_config_task.h"

#include <functional>
#include <memory>
#include <optional>

class Ui_CloudWorkerConfigDialogBase;

namespace velmora {

class CloudAppManager;
class SamplingSettingsWidget;

// The Cloud Worker configuration dialog of a worksheet, opened for one task: the data source
// with its picture, an embedded sampling editor, the ready Cloud Workers of the worksheet's
// region (or of all regions) with "Start New" and a stopped local worker that choosing starts,
// and the worksheet's worker's details. OK,
// Reload and Replicate accept and then call on_cloud_worker_config_ok with the dialog, before
// the modal run returns; Cancel, Escape, closing and "Start New" reject without calling it.
// The dialog works on its own copies of the connection and the sampling settings. UI thread only.
class CloudWorkerConfigDialog : public VMRDialog {
    Q_OBJECT
public:
    static inline const QString PLEASE_SELECT = QStringLiteral("PLEASE_SELECT");
    static inline const QString LAUNCH_NEW = QStringLiteral("LAUNCH_NEW");
    // What follows a stopped local worker's entry, before and after it was chosen.
    static inline const QString STOPPED_SUFFIX = QStringLiteral(" - stopped (choose to start)");
    static inline const QString STARTING_SUFFIX = QStringLiteral(" - starting..");

    using OnOk = std::function<void(CloudWorkerConfigDialog *)>;
    // Fails (and nothing is shown) when no Cloud Worker manager exists or its inventory fails.
    CloudWorkerConfigDialog(QWidget *parent, OnOk on_cloud_worker_config_ok, int parent_tab_id,
                            velmoracore::ConnConfPtr conn_conf,
                            std::optional<velmoracore::SamplingSettings> sampling_settings,
                            CloudWorkerConfigTask task = CloudWorkerConfigTask::DEFAULT,
                            velmoracore::CloudNodePtr node = nullptr, std::optional<int> worker_id = std::nullopt);
    ~CloudWorkerConfigDialog() override;

    void refresh_ui();
    void bind_node_info();
    bool is_node_details_visible() const;

    // The worker of the selector's current entry (a stopped local worker's included, not ready
    // until it has started); null for "Please select" and "Start New".
    velmoracore::CloudNodePtr get_selected_node() const;
    // The sampling settings as the editor holds them now.
    std::optional<velmoracore::SamplingSettings> get_selected_sampling_settings() const;

    void _on_ok();
    void _on_reload();
    void _on_replicate();
    void _on_cancel();
    void _on_node_details_button();
    void _on_selected_cloud_node_changed();
    void _on_cloud_nodes_combo_activated(int index);
    void _on_data_source_tool_button_clicked();
    void _set_selected_node_as_none();
    void _show_cloud_node_details();
    void _hide_cloud_node_details();
    void _update_selected_node_info(const velmoracore::CloudNodePtr &node);
    velmoracore::CloudRegionPtr _current_worker_region() const;

    std::unique_ptr<Ui_CloudWorkerConfigDialogBase> ui;
    OnOk on_cloud_worker_config_ok;
    int parent_tab_id = -1;
    velmoracore::ConnConfPtr conn_conf;
    velmoracore::SamplingSettingsPtr _sampling_settings;
    CloudWorkerConfigTask task = CloudWorkerConfigTask::DEFAULT;
    velmoracore::CloudNodePtr node;
    std::optional<int> worker_id;
    bool reload_requested = false;
    bool replicate_requested = false;
    CloudAppManager *fleet_control = nullptr;
    SamplingSettingsWidget *sampling_settings_widget = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // True while the closed selector handles a key or wheel scroll (Qt reports those as
    // activations too).
    bool m_scrolling_closed_selector = false;
    // The editor's own default, made when it was given no settings: handed out as none while
    // untouched, so a worksheet without settings does not read as changed.
    velmoracore::SamplingSettingsPtr m_editor_default;
    void _initialize_ui_with_reason();
    void _bind_data_source_info();
    void _bind_sampling_settings();
    void _bind_worker_status();
    void _populate_cloud_nodes_combo();
    // Gives the selector and its open list the width their longest entry needs.
    void _fit_selector_width();
    void _launch_new();
    // Starts the chosen stopped worker once; the list shows it starting, then ready.
    void _start_stopped_worker(const velmoracore::CloudNodePtr &n);
    // The instance id of the stopped worker started from this dialog, until it is ready.
    QString m_starting_id;
};

} // namespace velmora
