// The Steps command: the worksheet's steps in the steps dialog, replayed after OK.
#include "worksheet/sheet_pane/ws_tab.h"

#include "core/data/conn_conf.h"
#include "core/data/sampling_settings.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/recipe_editor/steps_dialog.h"

#include <QMainWindow>

namespace velmora {

void WSTab::on_steps()
{
    if (!_ws_ready_check())
        return;
    auto on_ok = [this](StepsDialog *dlg) {
        velmoracore::StepList steps;
        for (const velmoracore::Step &s : dlg->updated_step_list)
            if (!velmoracore::is_load_step(s.step_type))
                steps.append(s);
        if (dlg->load_step_changed && !dlg->updated_step_list.isEmpty()) {
            // The worksheet moves to the new source, then the remaining steps run on it.
            conn_conf = velmoracore::ConnConfFactory::create_or_get(
                dlg->updated_step_list.first().step_params.value(velmoracore::StepParam::CONN_CONF));
            if (dlg->load_step_new_node)
                node = dlg->load_step_new_node;
            if (dlg->sampling_settings)
                wsm_ptr->sampling_settings = *dlg->sampling_settings;
            initial_steps = steps;
            load();
        } else if (dlg->change_made) {
            _run_step_list(steps, false, true);
        }
    };
    StepsDialog dlg(main_frame(), wsm_ptr->ws.step_list, {.on_ok = on_ok, .tab_id = tab_id});
    dlg.exec();
}

} // namespace velmora
