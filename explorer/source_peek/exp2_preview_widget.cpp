#include "explorer/source_peek/exp2_preview_widget.h"

#include "forms/source_peek_form/source_peek_form.h"

namespace velmora {

Exp2PreviewWidget::Exp2PreviewWidget(QWidget *parent) : QWidget(parent), ui(std::make_unique<Ui_SourcePeekForm>())
{
    ui->setupUi(this);
    setVisible(false);
}

Exp2PreviewWidget::~Exp2PreviewWidget() = default;

} // namespace velmora
