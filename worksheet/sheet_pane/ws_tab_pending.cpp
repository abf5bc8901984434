// The worksheet operations owned by the step runner, the grid interaction, the preparation
// commands, and model building: the least the tab needs now; their own work lands later.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/cloud/regions.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "worksheet/sheet_pane_jobs/step_thread.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QAction>
#include <QMainWindow>
#include <QCursor>
#include <QHeaderView>
#include <QMenu>
#include <QTableView>

namespace velmora {

// Step runs.

} // namespace velmora
