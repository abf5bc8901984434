// The one-row sampling settings layout as generated from its Designer file.
#include "forms/subset_panel_form/subset_panel_form.h"
#include "support/form_probe.h"

#include <QApplication>
#include <QTest>

using velmora::test::focus_chain;
using velmora::test::has_policy;

class TestSubsetPanelForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void widgets_data();
    void widgets();
    void initial_state();
    void packed_left_and_focus_order();
    void retranslate_changes_nothing();
};

void TestSubsetPanelForm::widgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("read_label") << "read_label" << 0 << "QLabel" << "Read ";
    QTest::newRow("technique") << "sampling_technique_combobox" << 1 << "QComboBox" << "";
    QTest::newRow("rows") << "read_rows_app_line_edit" << 2 << "QLineEdit" << "100000";
    QTest::newRow("label") << "label" << 3 << "QLabel" << "<html><head/><body><p>rows,  or ~ </p></body></html>";
    QTest::newRow("percentage") << "read_percentage_app_spin_box" << 4 << "QSpinBox" << "1";
    QTest::newRow("label_2") << "label_2" << 5 << "QLabel" << "<html><head/><body><p>% of total</p></body></html>";
    QTest::newRow("advanced") << "advanced_settings_push_button" << 6 << "QPushButton" << "Advanced";
    QTest::newRow("description") << "selected_advanced_settings_description_label" << 7 << "QLabel" << "engine";
}

void TestSubsetPanelForm::widgets()
{
    QFETCH(QString, name);
    QFETCH(int, column);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QWidget w;
    Ui_SamplingSettingsWidgetBase ui;
    ui.setupUi(&w);
    auto *child = w.findChild<QWidget *>(name);
    QVERIFY(child);
    QCOMPARE(QString::fromLatin1(child->metaObject()->className()), kind);
    QCOMPARE(child->parentWidget(), &w);
    int row = -1, col = -1, rs = 0, cs = 0;
    ui.sampling_grid_layout->getItemPosition(ui.sampling_grid_layout->indexOf(child), &row, &col, &rs, &cs);
    QCOMPARE(row, 0);
    QCOMPARE(col, column);
    QCOMPARE(rs, 1);
    QCOMPARE(cs, 1);
    const QVariant t = child->property("text");
    if (t.isValid())
        QCOMPARE(t.toString(), text);
    const auto h = name == QLatin1String("selected_advanced_settings_description_label") ? QSizePolicy::Preferred : QSizePolicy::Fixed;
    QVERIFY(has_policy(child, h, QSizePolicy::Fixed));
}

void TestSubsetPanelForm::initial_state()
{
    QWidget w;
    Ui_SamplingSettingsWidgetBase ui;
    ui.setupUi(&w);
    QCOMPARE(w.objectName(), QStringLiteral("SamplingSettingsWidgetBase"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(w.size(), QSize(740, 62));
    QCOMPARE(w.layout(), ui.gridLayout);
    QCOMPARE(ui.gridLayout->contentsMargins(), QMargins(12, 10, 12, 5));
    QCOMPARE(ui.gridLayout->itemAt(0)->layout(), ui.sampling_grid_layout);
    QCOMPARE(ui.sampling_technique_combobox->count(), 0);
    QCOMPARE(ui.sampling_technique_combobox->currentIndex(), -1);
    QCOMPARE(ui.sampling_technique_combobox->minimumWidth(), 100);
    QCOMPARE(ui.sampling_technique_combobox->maximumWidth(), 120);
    QVERIFY(!ui.sampling_technique_combobox->isEditable());
    QCOMPARE(ui.read_rows_app_line_edit->inputMask(), QString());
    QVERIFY(!ui.read_rows_app_line_edit->validator());
    QCOMPARE(ui.read_rows_app_line_edit->maximumWidth(), 100);
    QCOMPARE(ui.read_rows_app_line_edit->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    QCOMPARE(ui.read_percentage_app_spin_box->minimum(), 1);
    QCOMPARE(ui.read_percentage_app_spin_box->maximum(), 100);
    QCOMPARE(ui.read_percentage_app_spin_box->value(), 1);
    QCOMPARE(ui.label->textFormat(), Qt::AutoText);
    // The spacer sits in the last column.
    int row, col, rs, cs;
    for (int i = 0; i < ui.sampling_grid_layout->count(); ++i)
        if (ui.sampling_grid_layout->itemAt(i)->spacerItem()) {
            ui.sampling_grid_layout->getItemPosition(i, &row, &col, &rs, &cs);
            QCOMPARE(col, 8);
        }
}

void TestSubsetPanelForm::packed_left_and_focus_order()
{
    QWidget w;
    Ui_SamplingSettingsWidgetBase ui;
    ui.setupUi(&w);
    w.resize(1400, 62);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(ui.read_label->geometry().left(), 12);
    QVERIFY(ui.selected_advanced_settings_description_label->geometry().right() < 900);
    QCOMPARE(focus_chain(&w), (QStringList{"sampling_technique_combobox", "read_rows_app_line_edit",
                                           "advanced_settings_push_button", "read_percentage_app_spin_box"}));
}

void TestSubsetPanelForm::retranslate_changes_nothing()
{
    QWidget w;
    Ui_SamplingSettingsWidgetBase ui;
    ui.setupUi(&w);
    ui.read_label->setText(QStringLiteral("changed"));
    ui.retranslateUi(&w);
    ui.retranslateUi(&w);
    QCOMPARE(ui.read_label->text(), QStringLiteral("changed"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(ui.advanced_settings_push_button->text(), QStringLiteral("Advanced"));
}

QTEST_MAIN(TestSubsetPanelForm)
#include "tst_subset_panel_form.moc"
