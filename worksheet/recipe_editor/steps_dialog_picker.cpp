#include "worksheet/recipe_editor/steps_dialog_picker.h"

#include "core/base/vmr_error.h"
#include "explorer/source_browser_window/exp2_picker.h"

namespace velmora {

Explore2ResultPtr pick_load_step_source(QWidget *parent)
{
    const Explore2Task task(Explore2Mode::SELECT_PATH, {.ok_button_text = QStringLiteral("Select")});
    const Explore2ResultBasePtr picked = run_exp2_picker(parent, task);
    if (!picked)
        return nullptr;
    auto result = std::dynamic_pointer_cast<Explore2Result>(picked);
    if (!result)
        throw velmoracore::InternalError(QStringLiteral("The explorer answered a select-path request with a model"));
    return result;
}

} // namespace velmora
