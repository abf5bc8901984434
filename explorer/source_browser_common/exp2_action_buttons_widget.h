#pragma once

#include "forms/source_commands_form/source_commands_form.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace velmora {

// The OK and Cancel bar's signal hub. Handlers run synchronously, in connection order.
class Exp2ActionButtonsWidgetEvents : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void()>;

    // receiver null: the handler lives as long as the hub. An error a handler raises goes to
    // the uncaught-error handling.
    QMetaObject::Connection connect_ok(const QObject *receiver, Handler handler);
    QMetaObject::Connection connect_cancel(const QObject *receiver, Handler handler);
    // A connection that is not (or no longer) connected is passed over.
    void disconnect_ok(const QMetaObject::Connection &connection);
    void disconnect_cancel(const QMetaObject::Connection &connection);
    void on_ok();
    void on_cancel();

Q_SIGNALS:
    void _on_ok();
    void _on_cancel();
};

// The OK and Cancel strip at the bottom of an explorer page; hidden after construction.
class Exp2ActionButtonsWidget : public QWidget {
    Q_OBJECT
public:
    explicit Exp2ActionButtonsWidget(QWidget *parent);
    ~Exp2ActionButtonsWidget() override;

    void set_ok_button_text(const QString &ok_button_text);

    std::unique_ptr<Ui_SourceCommandsForm> ui;
    Exp2ActionButtonsWidgetEvents *events;

    void _create_event_handlers();
    void _on_ok();
    void _on_cancel();
};

} // namespace velmora
