// The Settings dialog frame as generated from its Designer file: its table, the two
// placeholder pages, and Save and Cancel reaching the dialog's own accept and reject.
#include "forms/preference_window_form/preference_window_form.h"
#include "support/form_probe.h"

#include <QTest>

using namespace velmora::test;

namespace {

const QString ROOT = QStringLiteral("SettingsDialog");
const QString STACK = QStringLiteral("qt_tabwidget_stackedwidget");

// Counts the calls that reach the dialog's overridden accept and reject.
class CountingDialog : public QDialog {
public:
    int accepts = 0, rejects = 0;
    void accept() override { ++accepts; }
    void reject() override { ++rejects; }
};

QList<FormRow> table()
{
    return {
        {.name = ROOT, .cls = "QDialog", .parent = "", .text = "Settings", .size = QSize(700, 800), .min = QSize(650, 0),
         .more = [](QObject *o) {
             auto *d = static_cast<QDialog *>(o);
             return d->windowModality() == Qt::ApplicationModal && d->isModal() ? QString()
                                                                                 : QStringLiteral("not modal");
         }},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1),
         .items = {"tab_holder", "button_box"}},
        {.name = "tab_holder", .cls = "QTabWidget", .parent = ROOT, .more = [](QObject *o) {
             auto *t = static_cast<QTabWidget *>(o);
             if (t->tabPosition() != QTabWidget::North || t->tabShape() != QTabWidget::Rounded || t->documentMode()
                 || t->count() != 2 || t->currentIndex() != 0)
                 return QStringLiteral("tabs %1 current %2").arg(t->count()).arg(t->currentIndex());
             return QString();
         }},
        {.name = "tab", .cls = "QWidget", .parent = STACK, .text = "Tab 1"},
        {.name = "tab_2", .cls = "QWidget", .parent = STACK, .text = "Tab 2"},
        {.name = "button_box", .cls = "QDialogButtonBox", .parent = ROOT, .more = [](QObject *o) {
             auto *b = static_cast<QDialogButtonBox *>(o);
             return b->orientation() == Qt::Horizontal
                     && b->standardButtons() == (QDialogButtonBox::Cancel | QDialogButtonBox::Save)
                     && b->buttons().size() == 2
                 ? QString()
                 : QStringLiteral("buttons are not Cancel and Save");
         }},
    };
}

} // namespace

class TestPreferenceWindowForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void table_of_the_frame()
    {
        QDialog dialog;
        Ui_SettingsDialog ui;
        ui.setupUi(&dialog);
        const QStringList diff = check_form(&dialog, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        QCOMPARE(ui.tab_holder->widget(0), ui.tab);
        QCOMPARE(ui.tab_holder->widget(1), ui.tab_2);
    }

    void translates_nothing_and_connects_the_two_buttons()
    {
        check_translates_and_connects_nothing<Ui_SettingsDialog, QDialog>(QStringList({"button_box.accepted", "button_box.rejected"}));
    }

    void save_accepts_and_cancel_rejects_once()
    {
        CountingDialog dialog;
        Ui_SettingsDialog ui;
        ui.setupUi(&dialog);
        ui.button_box->button(QDialogButtonBox::Save)->click();
        QCOMPARE(dialog.accepts, 1);
        QCOMPARE(dialog.rejects, 0);
        ui.button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog.accepts, 1);
        QCOMPARE(dialog.rejects, 1);
    }

    void narrows_to_its_minimum()
    {
        QDialog dialog;
        Ui_SettingsDialog ui;
        ui.setupUi(&dialog);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.size(), QSize(700, 800));
        dialog.resize(400, 800);
        QTRY_COMPARE(dialog.width(), 650);
    }
};

QTEST_MAIN(TestPreferenceWindowForm)
#include "tst_preference_window_form.moc"
