#pragma once

// One of the fields the text bounds hold for, in a window as a user meets it: a line edit, an
// editable combo box, a text prompt, a rich or plain text box, the SQL box or the code box.

#include "app/common_visuals/vmr_code_text_edit.h"
#include "app/common_visuals/vmr_sql_text_edit.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace velmoratest {

inline const QStringList &bounded_field_kinds()
{
    static const QStringList kinds{QStringLiteral("line edit"),      QStringLiteral("editable combo box"),
                                   QStringLiteral("text prompt"),    QStringLiteral("rich text box"),
                                   QStringLiteral("plain text box"), QStringLiteral("SQL box"),
                                   QStringLiteral("code box")};
    return kinds;
}

struct BoundedField {
    QWidget window;
    std::unique_ptr<QInputDialog> prompt;
    QLineEdit *edit = nullptr;
    QWidget *box = nullptr;

    explicit BoundedField(const QString &kind)
    {
        window.resize(500, 300);
        if (kind == QLatin1String("line edit")) {
            edit = new QLineEdit(&window);
            edit->setGeometry(10, 10, 400, 28);
        } else if (kind == QLatin1String("editable combo box")) {
            auto *combo = new QComboBox(&window);
            combo->setEditable(true);
            combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
            combo->setGeometry(10, 10, 300, 28);
            combo->setEditText(QString());
            edit = combo->lineEdit();
        } else if (kind == QLatin1String("text prompt")) {
            prompt = std::make_unique<QInputDialog>();
            prompt->setInputMode(QInputDialog::TextInput);
            prompt->setLabelText(QStringLiteral("New Column Name:"));
        } else if (kind == QLatin1String("rich text box")) {
            box = new QTextEdit(&window);
        } else if (kind == QLatin1String("plain text box")) {
            box = new QPlainTextEdit(&window);
        } else if (kind == QLatin1String("SQL box")) {
            box = new velmora::VMRSQLTextEdit(&window);
        } else {
            box = new velmora::VMRCodeTextEdit(&window, true);
        }
        if (box)
            box->setGeometry(0, 0, 480, 120);
    }

    QWidget *top() const { return prompt ? static_cast<QWidget *>(prompt.get()) : const_cast<QWidget *>(&window); }
    QWidget *target() const { return edit ? static_cast<QWidget *>(edit) : box; }

    // Shown, and active where the test needs the window system's focus (a clipboard's owner).
    bool show(bool active = false)
    {
        top()->show();
        if (active) {
            top()->activateWindow();
            if (!QTest::qWaitForWindowActive(top()))
                return false;
        } else if (!QTest::qWaitForWindowExposed(top())) {
            return false;
        }
        if (prompt)
            edit = prompt->findChild<QLineEdit *>();
        return edit || box;
    }

    // Where a user clicks into it: a box's viewport, or the line edit.
    QWidget *click_target() const
    {
        if (auto *area = qobject_cast<QAbstractScrollArea *>(box))
            return area->viewport();
        return edit;
    }

    // A click on the field as a user does: the keys then go to the focus widget.
    bool click() const
    {
        QTest::mouseClick(click_target(), Qt::LeftButton, {}, QPoint(5, 5));
        return QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; });
    }

    QString held() const
    {
        if (edit)
            return edit->text();
        if (auto *t = qobject_cast<QTextEdit *>(box))
            return t->toPlainText();
        if (auto *v = qobject_cast<velmora::ValueEdit *>(box))
            return v->value();
        return qobject_cast<QPlainTextEdit *>(box)->toPlainText();
    }

    QString word() const { return target()->property("text_bound_word").toString(); }
};

} // namespace velmoratest
