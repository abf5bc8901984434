#pragma once

#include "app/job_coordination/thread_manager.h"
#include "core/base/records_fwd.h"
#include "core/cloud/regions.h"

#include <QString>
#include <QWidget>

#include <memory>

class Ui_DeployWorkflowWidget;

namespace velmora {

class CloudAppManager;
class Explore2Result;
class GetWorkflowServicesThread;
class MsgBox;

// The choices of a workflow deployment: a Kubernetes region, one of its workflow services
// (listed in the background), the folder of workflow files (on a Cloud Worker or this
// computer) and the workflow key. It collects and shows; DeployDialog checks.
class DeployWorkflowWidget : public QWidget {
    Q_OBJECT
public:
    // Throws AssertionError when there is no Kubernetes region, and what the Cloud Worker
    // manager throws when it does not exist yet.
    explicit DeployWorkflowWidget(QWidget *parent);
    ~DeployWorkflowWidget() override;

    std::unique_ptr<Ui_DeployWorkflowWidget> ui;
    std::unique_ptr<MsgBox> alerts;
    CloudAppManager &fleet_control;

    // None while "Please Select" is current.
    std::shared_ptr<velmoracore::K8sRegion> selected_region() const;
    velmoracore::CloudNodePtr selected_node() const { return _node; }
    // The current service's name, "Not defined", or empty while the list is empty.
    QString workflow_service_key() const;
    // True when the current item is one of the region's services.
    bool has_workflow_service() const;
    QString workflow_files_dir() const;
    QString workflow_key() const;
    // True while a region's services are being listed.
    bool listing_services() const { return m_listing_running; }

    void _on_region_combo_changed();
    void _populate_workflow_combo(const std::shared_ptr<velmoracore::K8sRegion> &region);
    void _reset_workflow_combo();
    void _start_explore_workflow_path();
    void _explore_workflow_path_task_complete(const Explore2Result &explore2_result);
    void _set_selected_region(const velmoracore::CloudRegionPtr &region);

private:
    void _initialize_region_combo();
    void _create_event_handlers();
    void _workflow_services_listed(GetWorkflowServicesThread *thread, quint64 listing);

    velmoracore::CloudNodePtr _node;
    QList<velmoracore::CloudRegionPtr> m_regions;
    ThreadManager thread_manager;
    quint64 m_listing = 0;
    bool m_listing_running = false;
};

} // namespace velmora
