#pragma once

#include "app/common_visuals/model_selection_state.h"
#include "app/common_visuals/vmr_dialog.h"
#include "app/job_coordination/thread_manager.h"
#include "core/base/records_fwd.h"
#include "core/cloud/model_meta.h"
#include "core/cloud/regions.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QCloseEvent;
class QToolButton;
class Ui_estimator_publishing_dialog;

namespace velmora {

class Explore2Result;
class Explore2ModelResult;
class GetModelDeploymentsThread;
class CreateModelAndVersionThread;
class Notifier;

// The model deployment dialog: the model definition file (on a Cloud Worker or this
// computer), a model prefix or an existing model, a new model's name and one of the region's
// model deployments. OK creates the model (when new) and its version in a background task and
// accepts only when that succeeded; the opener then reads model_meta, model_meta_version,
// upload_region, model_conf_path and node.
class UploadModelDialog : public VMRDialog {
    Q_OBJECT
public:
    explicit UploadModelDialog(QWidget *parent, velmoracore::CloudNodePtr node = nullptr,
                               std::optional<QString> model_conf_path = std::nullopt,
                               std::optional<QString> default_model_name = std::nullopt);
    ~UploadModelDialog() override;

    std::unique_ptr<Ui_estimator_publishing_dialog> ui;
    velmoracore::CloudNodePtr node;
    std::optional<QString> model_conf_path;
    std::optional<QString> default_model_name;
    ThreadManager thread_manager;
    Notifier &notifier;
    std::optional<ModelSelectionState> state;
    std::optional<velmoracore::ModelMeta> model_meta;
    std::optional<velmoracore::ModelMetaVersion> model_meta_version;
    // The region the model and its version were created in: where the files go.
    std::shared_ptr<velmoracore::K8sRegion> upload_region;

    // The region of the current choice, none before a prefix or model pick.
    std::shared_ptr<velmoracore::K8sRegion> region() const;
    // True while the creation task runs.
    bool creating() const { return m_creating; }

    void _show_model_name();
    void _hide_model_name();
    void _show_model_deployment();
    void _hide_model_deployment();
    void _on_help_button(QToolButton *btn_clicked);

    void _on_model_conf_path_select_tool_button_clicked();
    void _on_model_prefix_select_tool_button_clicked();
    void _start_explore_model_path();
    void _explore2_model_path_task_complete(const Explore2Result &explore2_result);
    void _start_explore_model_prefix();
    void _explore2_model_prefix_task_complete(const Explore2ModelResult &explore2_result);
    void _start_get_model_deployments_thread();
    void _get_model_deployments_thread_finished(GetModelDeploymentsThread *thread, quint64 listing);
    void _bind_deployments_combo(const std::optional<QList<velmoracore::ModelDeployment>> &model_deployments);
    void _start_create_model_thread(const QString &prefix_key, const QString &deployment_key,
                                    const std::optional<QString> &existing_model_id = std::nullopt,
                                    const std::optional<QString> &new_model_name = std::nullopt);
    void _start_create_model_thread_finished(CreateModelAndVersionThread *create_model_and_version_thread);

    // OK: checks the answers and starts the creation; never closes the dialog itself.
    void accept() override;
    // Refused while the creation task runs (Escape, Cancel, the window's close button).
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void _initialize();
    void _create_event_handlers();
    void set_creating(bool creating);

    bool m_creating = false;
    // Each deployments listing carries the pick it was started for; older ones are dropped.
    quint64 m_listing = 0;
};

} // namespace velmora
