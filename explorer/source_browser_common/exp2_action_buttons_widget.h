#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

class Ui_SourceCommandsForm;

namespace velmora {

// The OK/Cancel bar's signal hub.
class Exp2ActionButtonsWidgetEvents : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void()>;

    QMetaObject::Connection connect_ok(const QObject *receiver, Handler handler);
    void disconnect_ok(const QMetaObject::Connection &connection);
    void on_ok();
    QMetaObject::Connection connect_cancel(const QObject *receiver, Handler handler);
    void disconnect_cancel(const QMetaObject::Connection &connection);
    void on_cancel();

Q_SIGNALS:
    void _on_ok();
    void _on_cancel();
};

// The OK/Cancel bar of an explorer page (least form: the form and its hub, hidden after
// construction; its manager sets the OK text and shows it when the task writes).
class Exp2ActionButtonsWidget : public QWidget {
    Q_OBJECT
public:
    explicit Exp2ActionButtonsWidget(QWidget *parent);
    ~Exp2ActionButtonsWidget() override;

    std::unique_ptr<Ui_SourceCommandsForm> ui;
    std::unique_ptr<Exp2ActionButtonsWidgetEvents> events;
};

} // namespace velmora
