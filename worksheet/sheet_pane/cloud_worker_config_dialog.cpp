#include "worksheet/sheet_pane/cloud_worker_config_dialog.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "worksheet/sheet_pane/ws_tab.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora {

CloudWorkerConfigDialog::CloudWorkerConfigDialog(QWidget *parent, OnOk on_ok, int parent_tab_id_,
                                                 velmoracore::ConnConfPtr conn_conf_,
                                                 std::optional<velmoracore::SamplingSettings> sampling_settings_,
                                                 CloudWorkerConfigTask task_, velmoracore::CloudNodePtr node_,
                                                 std::optional<int> worker_id_)
    : QDialog(parent), on_cloud_worker_config_ok(std::move(on_ok)), parent_tab_id(parent_tab_id_),
      conn_conf(std::move(conn_conf_)), sampling_settings(std::move(sampling_settings_)), task(task_),
      node(std::move(node_)), worker_id(worker_id_)
{
    setWindowTitle(task == CloudWorkerConfigTask::UPLOAD_TO_CLOUD             ? QStringLiteral("Move to Cloud")
                   : task == CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE ? QStringLiteral("Load from original source")
                                                                              : QStringLiteral("Cloud Worker Configuration"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Cloud Worker"), this));
    node_combo = new QComboBox(this);
    node_choices << nullptr;
    node_combo->addItem(QStringLiteral("No Cloud Worker"));
    const velmoracore::CloudNodePtr local = velmoracore::api_manager_glbl().cloud_manager.local_node();
    for (const auto &n : {node, local}) {
        if (!n || node_choices.contains(n))
            continue;
        node_choices << n;
        node_combo->addItem(n->name.isEmpty() ? n->instance_id : n->name);
    }
    node_combo->setCurrentIndex(node ? 1 : (node_choices.size() > 1 ? 1 : 0));
    layout->addWidget(node_combo);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton *reload = buttons->addButton(QStringLiteral("Reload"), QDialogButtonBox::ActionRole);
    QPushButton *replicate = buttons->addButton(QStringLiteral("Replicate"), QDialogButtonBox::ActionRole);
    reload->setEnabled(node != nullptr);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this]() { ok(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(reload, &QPushButton::clicked, this, [this]() { ok(true, false); });
    connect(replicate, &QPushButton::clicked, this, [this]() { ok(false, true); });
}

velmoracore::CloudNodePtr CloudWorkerConfigDialog::get_selected_node() const
{
    const int i = node_combo ? node_combo->currentIndex() : -1;
    return i >= 0 && i < node_choices.size() ? node_choices[i] : nullptr;
}

void CloudWorkerConfigDialog::ok(bool reload, bool replicate)
{
    reload_requested = reload;
    replicate_requested = replicate;
    accept();
    if (on_cloud_worker_config_ok)
        on_cloud_worker_config_ok(this);
}

} // namespace velmora
