#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "forms/adaptive_entry_form/adaptive_entry_form.h"

namespace velmora {

// One plain-text editor with two spare buttons and OK and Cancel. The opener sets the title,
// size, text, highlighter and buttons through ui and reads the editor back after exec().
class FlexEditDialog : public VMRDialog {
    Q_OBJECT
public:
    explicit FlexEditDialog(QWidget *parent);

    Ui_AdaptiveEntryForm ui;
};

} // namespace velmora
