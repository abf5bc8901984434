/*
 * Builds the selected-key box from its form and leaves it hidden until its owner calls for it.
 */
#include "explorer/source_browser_common/exp2_selected_key_widget.h"

namespace velmora {

Exp2SelectedKeyWidget::Exp2SelectedKeyWidget(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui_SourceChosenItemForm>())
{
    ui->setupUi(this);
    _create_event_handlers();
    hide();
}

Exp2SelectedKeyWidget::~Exp2SelectedKeyWidget() = default;

} // namespace velmora
