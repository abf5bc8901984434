#include "forms/fragment_library_form/fragment_library_form.h"

#include "app/glyph_library/icon_manager.h"
#include "core/base/vmr_error.h"

namespace velmora {

void setup_fragment_library_form(Ui_SnippetsDialog &ui, QDialog *dialog)
{
    if (!dialog)
        throw velmoracore::TypeError(QStringLiteral("setupUi needs the dialog to build on"));
    // The form's pictures come from the icon catalogue's resources.
    init_glyph_resources();
    ui.setupUi(dialog);
}

} // namespace velmora
