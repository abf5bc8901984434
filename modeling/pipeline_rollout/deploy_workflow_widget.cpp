#include "modeling/pipeline_rollout/deploy_workflow_widget.h"

#include "app/alerts/msg_box.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "explorer/source_browser_records/explore2_task.h"
#include "explorer/source_browser_window/exp2_picker.h"
#include "forms/pipeline_rollout_form/pipeline_rollout_form.h"
#include "modeling/pipeline_rollout/pipeline_rollout_tasks.h"

namespace velmora {

using namespace velmoracore;

DeployWorkflowWidget::DeployWorkflowWidget(QWidget *parent)
    : QWidget(parent),
      ui(std::make_unique<Ui_DeployWorkflowWidget>()),
      fleet_control(CloudAppManagerFactory::get_singleton())
{
    ui->setupUi(this);
    alerts = std::make_unique<MsgBox>(this);
    _initialize_region_combo();
    _create_event_handlers();
}

DeployWorkflowWidget::~DeployWorkflowWidget() = default;

void DeployWorkflowWidget::_initialize_region_combo()
{
    m_regions = fleet_control.get_k8s_region_list();
    if (m_regions.isEmpty())
        throw AssertionError();
    ui->region_combo->addItem(QStringLiteral("Please Select"));
    for (const CloudRegionPtr &r : m_regions)
        ui->region_combo->addItem(r->long_name, r->hash_key());
}

void DeployWorkflowWidget::_create_event_handlers()
{
    connect(ui->workflow_files_location_tool_button, &QToolButton::clicked, this,
            [this] { run_ui_guarded([this] { _start_explore_workflow_path(); }); });
    connect(ui->region_combo, &QComboBox::currentIndexChanged, this,
            [this] { run_ui_guarded([this] { _on_region_combo_changed(); }); });
}

std::shared_ptr<K8sRegion> DeployWorkflowWidget::selected_region() const
{
    const QString key = ui->region_combo->currentData().toString();
    if (key.isEmpty())
        return nullptr;
    return std::dynamic_pointer_cast<K8sRegion>(CloudRegions::find_with_hash_key(m_regions, key));
}

QString DeployWorkflowWidget::workflow_service_key() const { return ui->workflow_service_combo->currentText(); }

bool DeployWorkflowWidget::has_workflow_service() const
{
    return ui->workflow_service_combo->currentData().isValid() && !m_listing_running;
}

QString DeployWorkflowWidget::workflow_files_dir() const { return ui->workflow_files_location_line_edit->text(); }

QString DeployWorkflowWidget::workflow_key() const { return ui->workflow_key_line_edit->text(); }

void DeployWorkflowWidget::_on_region_combo_changed()
{
    const auto region = selected_region();
    if (!region) {
        // No region: no service of an earlier one may stay selectable.
        _reset_workflow_combo();
        return;
    }
    _populate_workflow_combo(region);
}

void DeployWorkflowWidget::_populate_workflow_combo(const std::shared_ptr<K8sRegion> &region)
{
    _reset_workflow_combo();
    const quint64 listing = m_listing;
    m_listing_running = true;
    ui->workflow_service_combo->setEnabled(false);
    auto *task = new GetWorkflowServicesThread(this, region);
    thread_manager.start_thread(task, [this, listing](VMRThread *t) {
        _workflow_services_listed(static_cast<GetWorkflowServicesThread *>(t), listing);
    });
}

void DeployWorkflowWidget::_workflow_services_listed(GetWorkflowServicesThread *thread, quint64 listing)
{
    if (listing != m_listing) {
        get_logger().debug(QStringLiteral("Workflow services of an earlier region dropped"));
        return;
    }
    m_listing_running = false;
    ui->workflow_service_combo->setEnabled(true);
    if (thread->success() && !thread->workflow_services.isEmpty()) {
        for (const WorkflowService &s : thread->workflow_services)
            ui->workflow_service_combo->addItem(s.name, s.name);
        return;
    }
    ui->workflow_service_combo->addItem(QStringLiteral("Not defined"));
    alerts->warning(QStringLiteral("There is no 'WorkflowService' defined or you do not have permission to use.\n"
                                   "Please contact your system administrator."));
}

void DeployWorkflowWidget::_reset_workflow_combo()
{
    ++m_listing;
    m_listing_running = false;
    ui->workflow_service_combo->clear();
    ui->workflow_service_combo->setEnabled(true);
}

void DeployWorkflowWidget::_start_explore_workflow_path()
{
    const Explore2Task task(Explore2Mode::SELECT_PATH,
                            {.ok_button_text = QStringLiteral("Select workflow files directory"),
                             .allowed_conn_types = QList<VMRConn>{VMRConn::LOCAL_FILE, VMRConn::NODE_FILE}});
    const Explore2ResultBasePtr picked = run_exp2_picker(this, task);
    if (!picked)
        return;
    const auto *result = dynamic_cast<const Explore2Result *>(picked.get());
    if (!result)
        throw AssertionError();
    _explore_workflow_path_task_complete(*result);
}

void DeployWorkflowWidget::_explore_workflow_path_task_complete(const Explore2Result &explore2_result)
{
    const std::optional<QString> picked_path = velmoracore::file_path_of(explore2_result.conn_conf.get());
    if (!picked_path) {
        alerts->warning(QStringLiteral("Please select a folder containing workflow files\non the Cloud Worker you are "
                                       "currently using\n(or on your local computer).\n\n"));
        return;
    }
    const QString path = *picked_path;
    const CloudNodePtr node = explore2_result.node;
    // A worker's folder is deployed to the worker's own region: one not listed cannot be used.
    if (node && (!node->region || ui->region_combo->findData(node->region->hash_key()) < 0)) {
        alerts->warning(QStringLiteral("The region of Cloud Worker %1 is not one of the regions workflows can be "
                                       "deployed to.\nPlease select a folder on a Cloud Worker of a listed region "
                                       "(or on your local computer).")
                            .arg(node->name));
        return;
    }
    ui->workflow_files_location_line_edit->setText(path);
    ui->workflow_key_line_edit->setText(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
    _node = node;
    if (_node) {
        _set_selected_region(_node->region);
        ui->region_combo->setEnabled(false);
    } else {
        _set_selected_region(nullptr);
        ui->region_combo->setEnabled(true);
        _reset_workflow_combo();
    }
}

void DeployWorkflowWidget::_set_selected_region(const CloudRegionPtr &region)
{
    const int index = region ? ui->region_combo->findData(region->hash_key()) : 0;
    if (index > -1)
        ui->region_combo->setCurrentIndex(index);
}

} // namespace velmora
