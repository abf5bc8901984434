// The save form as generated from its Designer file.
#include "forms/persist_form/persist_form.h"
#include "support/form_probe.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

using velmora::test::has_policy;

namespace {

enum Pol { NONE, FIXED, PREF_FIXED };

// Where a widget sits: the index of the layout item that holds it, in its parent's layout.
int item_index(QLayout *layout, QWidget *w)
{
    for (int i = 0; i < layout->count(); ++i)
        if (layout->itemAt(i)->widget() == w)
            return i;
    return -1;
}

} // namespace

class TestPersistForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dialog_settings();
    void fields_data();
    void fields();
    void top_layout_items();
    void sampling_items();
    void initial_state();
    void rows_edit_stays_narrow();
    void ok_and_cancel();
    void retranslate_changes_nothing();
};

void TestPersistForm::dialog_settings()
{
    QDialog d;
    Ui_PersistForm ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("SaveDialog2"));
    QCOMPARE(d.size(), QSize(500, 399));
    QVERIFY(has_policy(&d, QSizePolicy::Preferred, QSizePolicy::Fixed));
    QCOMPARE(d.minimumSize(), QSize(500, 0));
    QCOMPARE(d.windowTitle(), QStringLiteral("Save"));
    QCOMPARE(d.layout(), ui.verticalLayout);
    QCOMPARE(ui.include_data_frame_horizontal_layout->contentsMargins(), QMargins(20, 0, 0, 0));
    QCOMPARE(ui.input_conn_frame_horizontal_layout->contentsMargins(), QMargins());
    QCOMPARE(ui.output_conn_frame_horizontal_layout->contentsMargins(), QMargins());
    QCOMPARE(ui.include_data_frame->layout(), ui.include_data_frame_horizontal_layout);
    QCOMPARE(ui.input_conn_frame->layout(), ui.input_conn_frame_horizontal_layout);
    QCOMPARE(ui.output_conn_frame->layout(), ui.output_conn_frame_horizontal_layout);
}

void TestPersistForm::fields_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<int>("item");
    QTest::addColumn<int>("policy");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wrap");
    // item: place in the parent's layout (the dialog's for the dialog's children).
    QTest::newRow("advanced") << "advanced_button" << "QToolButton" << "SaveDialog2" << 2 << int(NONE)
                              << "Advanced Options" << false;
    QTest::newRow("include frame") << "include_data_frame" << "QFrame" << "SaveDialog2" << 3 << int(PREF_FIXED) << ""
                                   << false;
    QTest::newRow("sampling") << "include_data_sampling_combo" << "QComboBox" << "include_data_frame" << 0 << int(FIXED)
                              << "" << false;
    QTest::newRow("rows edit") << "include_data_rows_edit" << "QLineEdit" << "include_data_frame" << 1 << int(FIXED)
                               << "" << false;
    QTest::newRow("rows label") << "include_data_rows_label" << "QLabel" << "include_data_frame" << 2 << int(FIXED)
                                << "original and final rows in the saved worksheet" << false;
    QTest::newRow("input label") << "input_data_label" << "QLabel" << "SaveDialog2" << 4 << int(NONE)
                                 << "Input Data Source:" << false;
    QTest::newRow("input frame") << "input_conn_frame" << "QFrame" << "SaveDialog2" << 5 << int(PREF_FIXED) << ""
                                 << false;
    QTest::newRow("input img") << "input_conn_img_label" << "QLabel" << "input_conn_frame" << 0 << int(FIXED)
                               << "conn_img" << false;
    QTest::newRow("input summary") << "input_conn_summary_label" << "QLabel" << "input_conn_frame" << 1 << int(NONE)
                                   << "Please click ... to select" << true;
    QTest::newRow("input browse") << "input_conn_browse_button" << "QToolButton" << "input_conn_frame" << 2
                                  << int(NONE) << "..." << false;
    QTest::newRow("output label") << "output_data_label" << "QLabel" << "SaveDialog2" << 6 << int(NONE)
                                  << "Output Data Destination:" << false;
    QTest::newRow("output frame") << "output_conn_frame" << "QFrame" << "SaveDialog2" << 7 << int(PREF_FIXED) << ""
                                  << false;
    QTest::newRow("output img") << "output_conn_img_label" << "QLabel" << "output_conn_frame" << 0 << int(FIXED)
                                << "conn_img" << false;
    QTest::newRow("output summary") << "output_conn_summary_label" << "QLabel" << "output_conn_frame" << 1
                                    << int(NONE) << "Please click ... to select" << true;
    QTest::newRow("output edit") << "output_conn_edit" << "QLineEdit" << "output_conn_frame" << 2 << int(NONE) << ""
                                 << false;
    QTest::newRow("output browse") << "output_conn_browse_button" << "QToolButton" << "output_conn_frame" << 3
                                   << int(NONE) << "..." << false;
    QTest::newRow("cloud note") << "cloud_node_label" << "QLabel" << "SaveDialog2" << 9 << int(NONE)
                                << "cloud_node_label" << true;
    QTest::newRow("warning") << "warning_label" << "QLabel" << "SaveDialog2" << 11 << int(NONE) << "warning_label"
                             << true;
    QTest::newRow("buttons") << "buttonBox" << "QDialogButtonBox" << "SaveDialog2" << 13 << int(NONE) << "" << false;
}

void TestPersistForm::fields()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(int, item);
    QFETCH(int, policy);
    QFETCH(QString, text);
    QFETCH(bool, wrap);
    QDialog d;
    Ui_PersistForm ui;
    ui.setupUi(&d);
    auto *w = d.findChild<QWidget *>(name);
    QVERIFY(w);
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), kind);
    QWidget *p = w->parentWidget();
    QCOMPARE(p->objectName(), parent);
    QCOMPARE(item_index(p->layout(), w), item);
    if (policy == FIXED)
        QVERIFY(has_policy(w, QSizePolicy::Fixed, QSizePolicy::Fixed));
    else if (policy == PREF_FIXED)
        QVERIFY(has_policy(w, QSizePolicy::Preferred, QSizePolicy::Fixed));
    if (auto *label = qobject_cast<QLabel *>(w)) {
        QCOMPARE(label->text(), text);
        QCOMPARE(label->wordWrap(), wrap);
    } else if (auto *button = qobject_cast<QToolButton *>(w)) {
        QCOMPARE(button->text(), text);
    }
    if (auto *frame = qobject_cast<QFrame *>(w); frame && kind == QLatin1String("QFrame")) {
        QCOMPARE(frame->frameShape(), QFrame::NoFrame);
        QCOMPARE(frame->frameShadow(), QFrame::Raised);
    }
    QVERIFY(!w->isHidden());
    QVERIFY(w->isEnabled());
}

void TestPersistForm::top_layout_items()
{
    QDialog d;
    Ui_PersistForm ui;
    ui.setupUi(&d);
    QCOMPARE(ui.verticalLayout->count(), 14);
    QCOMPARE(ui.verticalLayout->itemAt(0)->layout(), ui.horizontalLayout);
    QCOMPARE(ui.horizontalLayout->count(), 1);
    QCOMPARE(ui.horizontalLayout->itemAt(0)->widget(), ui.operation_combo);
    // The spacers: 10 x 5 fixed ones between the rows, and the growing one above the buttons.
    for (int i : {1, 8, 10}) {
        QSpacerItem *s = ui.verticalLayout->itemAt(i)->spacerItem();
        QVERIFY2(s, qPrintable(QString::number(i)));
        QCOMPARE(s->sizeHint(), QSize(10, 5));
        QCOMPARE(s->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        QCOMPARE(s->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    }
    QSpacerItem *grow = ui.verticalLayout->itemAt(12)->spacerItem();
    QVERIFY(grow);
    QCOMPARE(grow->sizeHint(), QSize(10, 1));
    QCOMPARE(grow->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QSpacerItem *row_end = ui.include_data_frame_horizontal_layout->itemAt(3)->spacerItem();
    QVERIFY(row_end);
    QCOMPARE(row_end->sizeHint(), QSize(1, 10));
    QCOMPARE(row_end->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(ui.include_data_frame_horizontal_layout->count(), 4);
    QCOMPARE(ui.input_conn_frame_horizontal_layout->count(), 3);
    QCOMPARE(ui.output_conn_frame_horizontal_layout->count(), 4);
    for (QBoxLayout *l : {static_cast<QBoxLayout *>(ui.verticalLayout), static_cast<QBoxLayout *>(ui.horizontalLayout),
                          static_cast<QBoxLayout *>(ui.output_conn_frame_horizontal_layout)})
        for (int i = 0; i < l->count(); ++i) {
            QCOMPARE(l->stretch(i), 0);
            QCOMPARE(l->itemAt(i)->alignment(), Qt::Alignment());
        }
}

void TestPersistForm::sampling_items()
{
    QDialog d;
    Ui_PersistForm ui;
    ui.setupUi(&d);
    const QStringList expected{QStringLiteral("Include All"), QStringLiteral("Include Top"),
                               QStringLiteral("Include Bottom"), QStringLiteral("Do not include data")};
    QStringList texts;
    for (int i = 0; i < ui.include_data_sampling_combo->count(); ++i)
        texts << ui.include_data_sampling_combo->itemText(i);
    QCOMPARE(texts, expected);
    QCOMPARE(ui.include_data_sampling_combo->currentIndex(), 0);
    QVERIFY(!ui.include_data_sampling_combo->isEditable());
    QCOMPARE(ui.operation_combo->count(), 0);
    QCOMPARE(ui.operation_combo->currentIndex(), -1);
}

void TestPersistForm::initial_state()
{
    QDialog d;
    Ui_PersistForm ui;
    ui.setupUi(&d);
    QVERIFY(ui.include_data_rows_edit->text().isEmpty());
    QCOMPARE(ui.include_data_rows_edit->maximumSize(), QSize(70, 16777215));
    QVERIFY(ui.output_conn_edit->text().isEmpty());
    QCOMPARE(ui.output_conn_edit->placeholderText(),
             QStringLiteral("Please type file path to save or click ... to select"));
    QCOMPARE(ui.advanced_button->styleSheet(), QStringLiteral("border: none;"));
    QVERIFY(ui.advanced_button->isCheckable());
    QVERIFY(!ui.advanced_button->isChecked());
    QCOMPARE(ui.advanced_button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    QCOMPARE(ui.advanced_button->arrowType(), Qt::RightArrow);
    QCOMPARE(ui.input_conn_browse_button->toolTip(), QStringLiteral("Select Data"));
    QCOMPARE(ui.output_conn_browse_button->toolTip(), QStringLiteral("Select Data"));
    QCOMPARE(ui.warning_label->toolTip(), QString());
    QCOMPARE(ui.buttonBox->toolTip(), QString());
    QCOMPARE(ui.buttonBox->orientation(), Qt::Horizontal);
    QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
}

void TestPersistForm::rows_edit_stays_narrow()
{
    QDialog d;
    Ui_PersistForm ui;
    ui.setupUi(&d);
    d.resize(900, 399);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QCOMPARE(ui.include_data_rows_edit->width(), 70);
    // The row's widgets stay at the left, the combo 20 in from the frame's edge.
    QCOMPARE(ui.include_data_sampling_combo->x(), 20);
    QVERIFY(ui.include_data_rows_label->geometry().right() < 600);
    QCOMPARE(ui.input_conn_img_label->x(), 0);
    QCOMPARE(ui.output_conn_img_label->x(), 0);
    d.resize(300, 399);
    QCOMPARE(d.width(), 500);
}

void TestPersistForm::ok_and_cancel()
{
    for (const auto button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        QDialog d;
        Ui_PersistForm ui;
        ui.setupUi(&d);
        QTimer::singleShot(0, &d, [&] { ui.buttonBox->button(button)->click(); });
        QCOMPARE(d.exec(), button == QDialogButtonBox::Ok ? int(QDialog::Accepted) : int(QDialog::Rejected));
    }
}

void TestPersistForm::retranslate_changes_nothing()
{
    QDialog d;
    Ui_PersistForm ui;
    ui.setupUi(&d);
    d.setWindowTitle(QStringLiteral("Export Data"));
    ui.cloud_node_label->setText(QString());
    ui.retranslateUi(&d);
    QCOMPARE(d.windowTitle(), QStringLiteral("Export Data"));
    QCOMPARE(ui.cloud_node_label->text(), QString());
    QCOMPARE(ui.warning_label->text(), QStringLiteral("warning_label"));
    QCOMPARE(ui.include_data_sampling_combo->itemText(3), QStringLiteral("Do not include data"));
}

QTEST_MAIN(TestPersistForm)
#include "tst_persist_form.moc"
