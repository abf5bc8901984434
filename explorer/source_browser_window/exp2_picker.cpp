#include "explorer/source_browser_window/exp2_picker.h"

#include "core/base/vmr_error.h"

namespace velmora {

namespace {

Exp2PickerFn &picker_slot()
{
    static Exp2PickerFn picker;
    return picker;
}

} // namespace

void set_exp2_picker(Exp2PickerFn picker) { picker_slot() = std::move(picker); }

bool has_exp2_picker() { return bool(picker_slot()); }

Explore2ResultBasePtr run_exp2_picker(QWidget *parent, const Explore2Task &task)
{
    // A copy, so a picker that registers another while it runs is not cut short.
    const Exp2PickerFn picker = picker_slot();
    if (!picker)
        throw velmoracore::NotImplementedError(QStringLiteral("The data source explorer is not available in this build"));
    return picker(parent, task);
}

} // namespace velmora
