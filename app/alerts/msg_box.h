#pragma once

#include "app/bounded_text/text_bounds.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

namespace velmora {

// The kind of a message box.
enum class MsgBoxType { INFO = 0, SUCCESS = 1, ERROR = 2, WARN = 3, QUESTION = 4 };

// Optional texts of a box. Absent and empty differ only where a box says so (an empty
// additional_question still adds a check box).
struct MsgBoxArgs {
    std::optional<QString> details = QString();
    std::optional<QString> title;
    std::optional<QString> additional_question;
    std::optional<QString> custom_pixmap_resource;
};

struct MsgBoxWarningArgs {
    std::optional<QString> details = QString();
    std::optional<QString> title;
    std::optional<QString> additional_question;
    bool exc_info = false; // add the report of the error being handled to the details
    std::optional<QString> custom_pixmap_resource;
};

struct MsgBoxErrorArgs {
    std::optional<QString> details = QString();
    std::optional<QString> title;
    std::optional<QString> additional_question;
    bool exc_info = false;   // add the report of the error being handled to the details
    bool user_error = false; // show the message without the error heading
    std::optional<QString> custom_pixmap_resource;
};

struct MsgBoxQuestionArgs {
    std::optional<QString> details = QString();
    std::optional<QString> title;
    std::optional<QString> additional_question;
    std::optional<QMessageBox::StandardButtons> buttons;
    std::optional<QMessageBox::StandardButton> default_button;
    std::optional<QString> custom_pixmap_resource;
};

// Shows modal message boxes over a parent widget. Not a widget itself: each caller keeps one,
// built over its own widget. A box that cannot be built or shown is reported on standard
// error and never fails towards the caller. UI thread only.
class MsgBox {
public:
    static constexpr int MAX_MSG_LEN = 500;
    // What a box's icon column and margins take of its width, at most.
    static constexpr int TEXT_INSET = 200;
    static constexpr char16_t ZERO_WIDTH_SPACE = TextBounds::ZERO_WIDTH_SPACE;

    explicit MsgBox(QWidget *parent);
    ~MsgBox();
    MsgBox(const MsgBox &) = delete;
    MsgBox &operator=(const MsgBox &) = delete;

    void success(const QString &msg, const MsgBoxArgs &args = {});
    void information(const QString &msg, const MsgBoxArgs &args = {});
    void warning(const QString &msg, const MsgBoxWarningArgs &args = {});
    void error(const QString &msg, const MsgBoxErrorArgs &args = {});
    // The button the user pressed; std::nullopt when the box failed (counts as refused).
    std::optional<QMessageBox::StandardButton> question(const QString &msg, const MsgBoxQuestionArgs &args = {});
    // Whether the user ticked the extra check box of the latest box.
    bool additional_question_reply() const;
    // A box's text longer than MAX_MSG_LEN code points shows its start, and the whole of it
    // goes first in the details; a word wider than the box's text may break anywhere (a
    // zero-width space between its characters).
    static void bound_text(QString &msg, QString &details);

    // Builds and configures the next box in _q_alerts without showing it.
    void _create_alerts(MsgBoxType alerts_type, const QString &msg,
                        const std::optional<QString> &details = QString(),
                        const std::optional<QString> &title = std::nullopt,
                        const std::optional<QString> &additional_question = std::nullopt,
                        const std::optional<QString> &custom_pixmap_resource = std::nullopt);
    void _update_custom_pixmap(const QString &custom_pixmap_resource);

    std::optional<QPixmap> success_pixmap;
    std::optional<QPixmap> err_pixmap;
    std::optional<QPixmap> question_pixmap;
    std::optional<QPixmap> information_pixmap;
    std::optional<QPixmap> warning_pixmap;
    std::optional<QPixmap> custom_pixmap;
    QPointer<QWidget> parent;
    const QMessageBox::StandardButton Yes = QMessageBox::Yes;
    const QMessageBox::StandardButton No = QMessageBox::No;
    QPointer<QMessageBox> _q_alerts;
    QPointer<QCheckBox> _additional_question_checkbox;

private:
    std::optional<QPixmap> _get_pixmap(MsgBoxType alerts_type,
                                       const std::optional<QString> &custom_pixmap_resource);
    static QString _get_default_title(MsgBoxType alerts_type);
    static QMessageBox::Icon _get_default_icon(MsgBoxType alerts_type);

    void _show_box(MsgBoxType alerts_type, const char *lead_in, QString msg,
                   std::optional<QString> details, const std::optional<QString> &title,
                   const std::optional<QString> &additional_question,
                   const std::optional<QString> &custom_pixmap_resource, bool exc_info);
};

} // namespace velmora
