#pragma once

#include "explorer/source_browser_records/explore2_result.h"

class QWidget;

namespace velmora {

// Asks the explorer picker for the loading step's new data source (select-path mode, OK
// button "Select"); null when the user cancelled.
Explore2ResultPtr pick_load_step_source(QWidget *parent);

} // namespace velmora
