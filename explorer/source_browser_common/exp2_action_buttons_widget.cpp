/*
 * Turns clicks in the button box into calls of registered handlers. A click goes from the box's
 * accepted or rejected signal to the strip's slot, on to the hub's on_ok or on_cancel, and from
 * there as a hub signal to each connected handler. connect_handler wraps the handlers, so both
 * signals share the same lifetime and error rules.
 */
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"

#include "core/base/uncaught.h"

#include <QPushButton>

namespace velmora {

namespace {
QMetaObject::Connection connect_handler(Exp2ActionButtonsWidgetEvents *hub, void (Exp2ActionButtonsWidgetEvents::*signal)(),
                                        const QObject *receiver, Exp2ActionButtonsWidgetEvents::Handler handler)
{
    // The receiver is the connection's context object: Qt drops the connection when it is
    // destroyed, so a handler may use its receiver's members. With a null receiver the hub takes
    // that role.
    return QObject::connect(hub, signal, receiver ? receiver : hub,
                            [handler = std::move(handler)]() {
                                // An exception must not leave a slot through Qt's signal code.
                                // Catching it here also lets the handlers connected later still
                                // run.
                                try {
                                    handler();
                                } catch (...) {
                                    velmoracore::report_uncaught_ui_error(std::current_exception());
                                }
                            },
                            Qt::DirectConnection);
}
} // namespace

QMetaObject::Connection Exp2ActionButtonsWidgetEvents::connect_ok(const QObject *receiver, Handler handler)
{
    return connect_handler(this, &Exp2ActionButtonsWidgetEvents::_on_ok, receiver, std::move(handler));
}

QMetaObject::Connection Exp2ActionButtonsWidgetEvents::connect_cancel(const QObject *receiver, Handler handler)
{
    return connect_handler(this, &Exp2ActionButtonsWidgetEvents::_on_cancel, receiver, std::move(handler));
}

void Exp2ActionButtonsWidgetEvents::disconnect_ok(const QMetaObject::Connection &connection)
{
    // A default-made or already broken connection tests false, so disconnecting twice does no
    // harm.
    if (connection)
        QObject::disconnect(connection);
}

void Exp2ActionButtonsWidgetEvents::disconnect_cancel(const QMetaObject::Connection &connection)
{
    if (connection)
        QObject::disconnect(connection);
}

// Returns after the handlers have run, since connect_handler connects them directly.
void Exp2ActionButtonsWidgetEvents::on_ok() { Q_EMIT _on_ok(); }

void Exp2ActionButtonsWidgetEvents::on_cancel() { Q_EMIT _on_cancel(); }

Exp2ActionButtonsWidget::Exp2ActionButtonsWidget(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui_SourceCommandsForm>())
{
    ui->setupUi(this);
    events = new Exp2ActionButtonsWidgetEvents;
    // From here the strip owns the hub and deletes it along with its other children.
    events->setParent(this);
    _create_event_handlers();
    // Hidden explicitly, so showing the page does not bring the strip up; whoever wants it must
    // show it.
    hide();
}

Exp2ActionButtonsWidget::~Exp2ActionButtonsWidget() = default;

void Exp2ActionButtonsWidget::set_ok_button_text(const QString &ok_button_text)
{
    // Relies on the form's button box having a standard Ok button, as button() gives null
    // otherwise.
    ui->button_box->button(QDialogButtonBox::Ok)->setText(ok_button_text);
}

void Exp2ActionButtonsWidget::_create_event_handlers()
{
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &Exp2ActionButtonsWidget::_on_ok);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &Exp2ActionButtonsWidget::_on_cancel);
}

void Exp2ActionButtonsWidget::_on_ok() { events->on_ok(); }

void Exp2ActionButtonsWidget::_on_cancel() { events->on_cancel(); }

} // namespace velmora
