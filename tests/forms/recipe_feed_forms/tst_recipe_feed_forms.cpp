/*
 * Builds two generated forms on bare host widgets and compares them with literal expectations:
 * names, sizes, texts, size policies and layout order. Each test slot makes its own host and form
 * struct and runs the setup function first, since that call fills in the pointers read afterwards.
 * A small helper turns a layout into a list of strings, so one comparison covers both content and
 * order. The dialog test also clicks the buttons to check results and signal order, and both tests
 * finish by calling retranslateUi again and expecting the same texts.
 */
#include "forms/recipe_editor_form/recipe_editor_form.h"
#include "forms/teamwork_feed_form/teamwork_feed_form.h"

#include <QDialog>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;

namespace {

// Describes one level of a layout in item order. A nested layout appears under its own object name
// and is not descended into, so its content needs a call of its own. A spacer is written with its
// size hint, for example "spacer 157x20".
QStringList names(QLayout *layout)
{
    QStringList out;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        // A layout item answers null for the kinds it does not hold, so the first non-null
        // accessor tells its kind. A widget without an object name still adds an empty string,
        // which keeps the positions aligned.
        if (item->widget())
            out << item->widget()->objectName();
        else if (item->layout())
            out << item->layout()->objectName();
        else if (item->spacerItem())
            out << QStringLiteral("spacer %1x%2").arg(item->spacerItem()->sizeHint().width()).arg(item->spacerItem()->sizeHint().height());
    }
    return out;
}

} // namespace

class TestRecipeFeedForms : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void steps_dialog_form()
    {
        QDialog d;
        Ui_RecipeEditorForm ui;
        setup_recipe_editor_form(ui, &d);
        QCOMPARE(d.objectName(), QStringLiteral("StepsDialog"));
        QCOMPARE(d.size(), QSize(986, 643));
        QCOMPARE(d.windowTitle(), QStringLiteral("Steps"));
        QCOMPARE(d.windowModality(), Qt::ApplicationModal);
        // Pointer identity: the layout installed on the dialog has to be the very object the
        // struct exposes.
        QCOMPARE(d.layout(), ui.verticalLayout);
        QCOMPARE(names(ui.verticalLayout), (QStringList{"stepsListWidget", "horizontalLayout"}));
        QCOMPARE(names(ui.horizontalLayout), (QStringList{"removeStep", "removeAllSteps", "viewEditStepPushButton",
                                                          "editDPPushButton", "showDPErrorsPushButton", "buttonBox"}));
        QCOMPARE(ui.stepsListWidget->iconSize(), QSize(20, 20));
        QVERIFY(ui.stepsListWidget->wordWrap());
        QCOMPARE(ui.stepsListWidget->focusPolicy(), Qt::StrongFocus);
        QCOMPARE(ui.removeStep->text(), QStringLiteral("Remove Step"));
        QCOMPARE(ui.removeStep->toolTip(), QStringLiteral("Removes the selected step from the Worksheet data cleaning steps"));
        QCOMPARE(ui.removeAllSteps->text(), QStringLiteral("Remove all"));
        QVERIFY(ui.removeAllSteps->icon().isNull() && ui.removeAllSteps->toolTip().isEmpty());
        QCOMPARE(ui.viewEditStepPushButton->text(), QStringLiteral("Edit Step"));
        QCOMPARE(ui.editDPPushButton->text(), QStringLiteral("Manually edit detected steps"));
        QCOMPARE(ui.showDPErrorsPushButton->text(), QStringLiteral("Show Errors / Warnings"));
        QVERIFY(ui.editDPPushButton->toolTip().isEmpty());
        QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QVERIFY(!ui.buttonBox->centerButtons());

        // accept runs before a handler connected after setupUi.
        QStringList order;
        // Both handlers append to one list, so their order becomes visible. The form's own
        // connection from the button box is older and runs first: it accepts the dialog, which
        // appends "accepted", and only then does the second handler append the result, "1". Were
        // the form's connection made later, the number would come first.
        connect(&d, &QDialog::accepted, &d, [&]() { order << "accepted"; });
        connect(ui.buttonBox, &QDialogButtonBox::accepted, &d, [&]() { order << QString::number(d.result()); });
        d.show();
        ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(order, (QStringList{"accepted", QString::number(QDialog::Accepted)}));
        // Accepting hid the dialog, so it is shown again before Cancel is tried.
        d.show();
        ui.buttonBox->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(d.result(), int(QDialog::Rejected));
        // With no translator installed, a repeated retranslateUi has to give back the source
        // texts.
        ui.retranslateUi(&d);
        QCOMPARE(d.windowTitle(), QStringLiteral("Steps"));
        QCOMPARE(ui.removeStep->text(), QStringLiteral("Remove Step"));
    }

    void activity_entry_form()
    {
        QWidget w;
        Ui_TeamworkFeedForm ui;
        setup_teamwork_feed_form(ui, &w);
        QCOMPARE(w.objectName(), QStringLiteral("ws_colab_activity_widget"));
        QCOMPARE(w.size(), QSize(205, 70));
        QVERIFY(w.windowTitle().isEmpty());
        QCOMPARE(ui.verticalLayout->contentsMargins(), QMargins(5, 5, 5, 5));
        QCOMPARE(names(ui.verticalLayout), (QStringList{"spacer 1x1", "date_container_widget", "content_container_widget"}));
        QCOMPARE(names(ui.date_container_widget_h_layout), (QStringList{"spacer 157x20", "date_time_label"}));
        QCOMPARE(names(ui.content_container_widget_h_layout), QStringList{"content_label"});
        QCOMPARE(ui.date_time_label->text(), QStringLiteral("2022-09-29 08:23:27"));
        QCOMPARE(ui.date_time_label->styleSheet(), QStringLiteral("color: rgb(97, 99, 99);"));
        QCOMPARE(ui.content_label->text(), QStringLiteral("test"));
        QCOMPARE(ui.content_label->styleSheet(),
                 QStringLiteral("background-color: lightgray;\nborder-radius: 5px;\npadding: 2px 2px 2px 2px;"));
        QCOMPARE(ui.content_label->textFormat(), Qt::PlainText);
        QVERIFY(ui.content_label->wordWrap() && ui.content_label->openExternalLinks());
        // TextBrowserInteraction already contains mouse selection and both link flags, so keyboard
        // selection is the only flag that the other names add to it.
        QCOMPARE(ui.content_label->textInteractionFlags(),
                 Qt::LinksAccessibleByKeyboard | Qt::LinksAccessibleByMouse | Qt::TextBrowserInteraction
                     | Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
        QCOMPARE(ui.date_time_label->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(ui.date_container_widget->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(ui.content_label->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        ui.retranslateUi(&w);
        QCOMPARE(ui.content_label->text(), QStringLiteral("test"));
    }
};

// Supplies main() with an application object, which must exist before a widget is created. The moc
// file is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestRecipeFeedForms)
#include "tst_recipe_feed_forms.moc"
