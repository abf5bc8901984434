#include "explorer/source_browser_common/exp2_selected_key_widget.h"

#include "forms/source_chosen_item_form/source_chosen_item_form.h"

namespace velmora {

Exp2SelectedKeyWidget::Exp2SelectedKeyWidget(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui_SourceChosenItemForm>())
{
    ui->setupUi(this);
    setVisible(false);
}

Exp2SelectedKeyWidget::~Exp2SelectedKeyWidget() = default;

} // namespace velmora
