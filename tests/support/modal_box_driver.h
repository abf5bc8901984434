#pragma once

#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace velmora::test {

// What to do with the next modal box that opens.
struct ModalAction {
    enum class Kind { Button, Escape, Enter };
    Kind kind = Kind::Escape;
    QMessageBox::StandardButton button = QMessageBox::NoButton;
    bool tick_checkbox = false;

    static ModalAction press(QMessageBox::StandardButton button, bool tick_checkbox = false)
    {
        return {Kind::Button, button, tick_checkbox};
    }
    static ModalAction escape(bool tick_checkbox = false) { return {Kind::Escape, QMessageBox::NoButton, tick_checkbox}; }
    static ModalAction enter(bool tick_checkbox = false) { return {Kind::Enter, QMessageBox::NoButton, tick_checkbox}; }
};

// A modal box as it was when it opened.
struct ModalBoxRecord {
    QString title;
    QString text;
    Qt::TextFormat text_format = Qt::AutoText;
    QString detailed_text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QPixmap icon_pixmap;
    Qt::WindowModality modality = Qt::NonModal;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    bool has_checkbox = false;
    QString checkbox_text;
    QPointer<QWidget> parent;
};

// What to do with the next other modal dialog (a QInputDialog, a picker...) that opens.
// match names the dialog: its object name or a class it inherits; empty matches any.
struct DialogAction {
    enum class Kind { Accept, Reject, Text, Item };
    Kind kind = Kind::Reject;
    QString match;
    QString value;                              // Text and Item: what is typed or chosen
    bool ok = true;                             // Text and Item: OK (true) or Cancel
    // Runs on the open dialog before it is answered; it must not open a modal dialog itself
    // (the driver's timer does not fire while it runs).
    std::function<void(QDialog *)> before;

    static DialogAction accept(const QString &match = {}, std::function<void(QDialog *)> before = {})
    {
        return {Kind::Accept, match, {}, true, std::move(before)};
    }
    static DialogAction reject(const QString &match = {}, std::function<void(QDialog *)> before = {})
    {
        return {Kind::Reject, match, {}, false, std::move(before)};
    }
    // A QInputDialog: set its text (or choose its item), then OK when ok, else Cancel.
    static DialogAction text(const QString &value, bool ok = true) { return {Kind::Text, QStringLiteral("QInputDialog"), value, ok, {}}; }
    static DialogAction item(const QString &value, bool ok = true) { return {Kind::Item, QStringLiteral("QInputDialog"), value, ok, {}}; }
};

// A dialog other than a message box as it was when the driver answered it.
struct DialogRecord {
    QString class_name;
    QString object_name;
    QString title;
    QString label_text; // a QInputDialog's label
    QStringList items;  // a QInputDialog's choices
};

// Closes the modal message boxes a test opens: watches for each new one from a timer, records
// it (and a box the program closes again before the driver's next look, on a busy machine, as it
// goes: the user saw it), ticks its check box if asked, then presses the queued button,
// Escape or Enter (Escape when nothing is queued, so a test never hangs on a box). Other modal dialogs are
// answered only while dialog actions are queued (push_dialog), each by the first queued
// action that matches it, so a dialog the test runs itself is left alone.
class ModalBoxDriver : public QObject {
    Q_OBJECT
public:
    explicit ModalBoxDriver(const QList<ModalAction> &actions = {}, QObject *parent = nullptr);

    void push(const ModalAction &action) { m_actions.append(action); }
    const QList<ModalBoxRecord> &records() const { return m_records; }
    int count() const { return static_cast<int>(m_records.size()); }
    // The latest record; an empty one when no box opened.
    ModalBoxRecord last() const { return m_records.isEmpty() ? ModalBoxRecord{} : m_records.last(); }

    void push_dialog(const DialogAction &action) { m_dialog_actions.append(action); }
    const QList<DialogRecord> &dialog_records() const { return m_dialog_records; }
    int pending_dialog_actions() const { return static_cast<int>(m_dialog_actions.size()); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void poll();
    void record(QMessageBox *box);
    void handle(QMessageBox *box);
    bool handle_dialog(QDialog *dialog);

    QTimer m_timer;
    QList<ModalAction> m_actions;
    QList<ModalBoxRecord> m_records;
    QList<QPointer<QMessageBox>> m_recorded;
    QList<QPointer<QMessageBox>> m_shown; // shown and not gone yet
    QList<QPointer<QMessageBox>> m_handled;
    QList<DialogAction> m_dialog_actions;
    QList<DialogRecord> m_dialog_records;
    QList<QPointer<QDialog>> m_handled_dialogs;
};

// Closes the warnings about the machine's own low memory or disk that a real local worker can
// raise on a busy test machine; while one lives, drivers leave those boxes to it and do not
// record them, so a test neither hangs on nor counts a box it did not cause.
class CapacityBoxCloser : public QObject {
    Q_OBJECT
public:
    explicit CapacityBoxCloser(QObject *parent = nullptr);
    ~CapacityBoxCloser() override;
    static bool is_capacity_box(const QMessageBox *box);
    static bool active();
    int closed() const { return m_closed; }

private:
    void poll();
    QTimer m_timer;
    int m_closed = 0;
};

} // namespace velmora::test
