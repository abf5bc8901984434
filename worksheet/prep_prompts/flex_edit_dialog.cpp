#include "worksheet/prep_prompts/flex_edit_dialog.h"

#include <QPlainTextEdit>

namespace velmora {

FlexEditDialog::FlexEditDialog(QWidget *parent) : VMRDialog(parent)
{
    ui.setupUi(this);
    // Edited code and long texts read better a little larger than the form's default.
    change_font_size(ui.mainPlainTextEdit, {.increment_size = 3});
}

} // namespace velmora
