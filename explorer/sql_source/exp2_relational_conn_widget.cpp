#include "explorer/sql_source/exp2_relational_conn_widget.h"

#include "app/common_visuals/sampling_settings_widget.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_link_frame/wrap_row_layout.h"
#include "explorer/source_peek/exp2_preview_widget.h"

#include <QVBoxLayout>

namespace velmora {

Exp2RelationalConnWidget::Exp2RelationalConnWidget(QWidget *parent, Explore2TaskPtr explore2_task_,
                                                   velmoracore::WebsClientManagerPtr webs_client_mgr_,
                                                   velmoracore::DefinedConnectionPtr conn_)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task_), std::move(webs_client_mgr_), std::move(conn_))
{
}

void Exp2RelationalConnWidget::create_widgets()
{
    wn_widget = new Exp2WorkerNodeWidget(this);
    conn_vl->addWidget(wn_widget);
    create_navigation_widgets(conn_splitter);
    conn_splitter->addWidget(navigation_widget);
    const bool write = explore2_task && explore2_task->can_write();
    if (write) {
        preview_widget = new Exp2PreviewWidget(conn_splitter);
        conn_splitter->addWidget(preview_widget);
    } else {
        // The results hold their room before the first query and whenever they are hidden:
        // the splitter would give it to the query, and Run Query would move under the pointer.
        auto *results_pane = new QWidget(conn_splitter);
        results_pane->setObjectName(QStringLiteral("results_pane"));
        auto *results_vl = new QVBoxLayout(results_pane);
        results_vl->setContentsMargins(0, 0, 0, 0);
        preview_widget = new Exp2PreviewWidget(results_pane);
        results_vl->addWidget(preview_widget);
        conn_splitter->addWidget(results_pane);
    }
    conn_vl->addWidget(conn_splitter);
    conn_splitter->setSizes({large_height, large_height});
    auto *bottom_row = new WrapRowLayout();
    sampling_settings_widget = new SamplingSettingsWidget(this);
    bottom_row->addWidget(sampling_settings_widget);
    action_buttons_widget = new Exp2ActionButtonsWidget(this);
    bottom_row->addWidget(action_buttons_widget);
    if (!write) {
        // The Read row and Load/Cancel come and go with the worker and the query's answer;
        // their row keeps its height so the panes above stay still.
        const QList<QWidget *> parts{sampling_settings_widget, action_buttons_widget};
        for (QWidget *part : parts) {
            QSizePolicy policy = part->sizePolicy();
            policy.setRetainSizeWhenHidden(true);
            part->setSizePolicy(policy);
        }
    }
    conn_vl->addLayout(bottom_row);
}

void Exp2RelationalConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2RelationalConnNavWidget(parent, explore2_task, webs_client_mgr, conn);
}

} // namespace velmora
