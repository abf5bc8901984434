#include "explorer/source_browser_common/exp2_action_buttons_widget.h"

#include "forms/source_commands_form/source_commands_form.h"

#include <QDialogButtonBox>

namespace velmora {

QMetaObject::Connection Exp2ActionButtonsWidgetEvents::connect_ok(const QObject *receiver, Handler handler)
{
    return connect(this, &Exp2ActionButtonsWidgetEvents::_on_ok, receiver ? receiver : this, std::move(handler));
}

void Exp2ActionButtonsWidgetEvents::disconnect_ok(const QMetaObject::Connection &connection) { disconnect(connection); }

void Exp2ActionButtonsWidgetEvents::on_ok() { Q_EMIT _on_ok(); }

QMetaObject::Connection Exp2ActionButtonsWidgetEvents::connect_cancel(const QObject *receiver, Handler handler)
{
    return connect(this, &Exp2ActionButtonsWidgetEvents::_on_cancel, receiver ? receiver : this, std::move(handler));
}

void Exp2ActionButtonsWidgetEvents::disconnect_cancel(const QMetaObject::Connection &connection)
{
    disconnect(connection);
}

void Exp2ActionButtonsWidgetEvents::on_cancel() { Q_EMIT _on_cancel(); }

Exp2ActionButtonsWidget::Exp2ActionButtonsWidget(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui_SourceCommandsForm>()), events(std::make_unique<Exp2ActionButtonsWidgetEvents>())
{
    ui->setupUi(this);
    connect(ui->button_box, &QDialogButtonBox::accepted, this, [this] { events->on_ok(); });
    connect(ui->button_box, &QDialogButtonBox::rejected, this, [this] { events->on_cancel(); });
    setVisible(false);
}

Exp2ActionButtonsWidget::~Exp2ActionButtonsWidget() = default;

} // namespace velmora
