#include "worksheet/recipe_editor/steps_dialog_picker.h"

namespace velmora {

Explore2ResultPtr pick_load_step_source(QWidget *)
{
    return nullptr;
}

} // namespace velmora
