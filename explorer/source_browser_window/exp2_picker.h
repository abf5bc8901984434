#pragma once

#include "explorer/source_browser_records/explore2_result.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <functional>

class QWidget;

namespace velmora {

// Runs the explorer as a modal picker over parent for task: the user's confirmed choice, or
// null when the user cancelled.
using Exp2PickerFn = std::function<Explore2ResultBasePtr(QWidget *parent, const Explore2Task &task)>;

// The explorer selection dialog registers its modal run here (tests register their own).
void set_exp2_picker(Exp2PickerFn picker);
bool has_exp2_picker();

// Every feature opens the picker through this one function. Throws NotImplementedError while
// no picker is registered.
Explore2ResultBasePtr run_exp2_picker(QWidget *parent, const Explore2Task &task);

} // namespace velmora
