/*
 * Only remembers the address: display_url overwrites the one stored before.
 */
#include "explorer/site_source/exp2_web_page_conn_widget.h"

namespace velmora {

Exp2WebPageConnWidget::Exp2WebPageConnWidget(QWidget *parent, Explore2TaskPtr explore2_task)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task))
{
}

void Exp2WebPageConnWidget::display_url(const QString &address) { url = address; }

} // namespace velmora
