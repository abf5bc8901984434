// The sampling settings widget and its Advanced dialog over real sampling records.
#include "app/common_visuals/advanced_settings_dialog.h"
#include "app/common_visuals/sampling_settings_widget.h"
#include "forms/subset_expert_form/subset_expert_form.h"
#include "forms/subset_panel_form/subset_panel_form.h"
#include "support/modal_box_driver.h"

#include <QApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;
using velmoracore::SamplingSettings;
using velmoracore::VMREng;

namespace {

// Each call makes a new record whose numbers agree: 10,000 rows are 1 percent of 1,000,000. Tests
// rely on that total to predict rows from a percentage. The node row count is not set here, and
// passing std::nullopt as total gives a record of unknown size.
SamplingSettingsPtr record(const QString &technique = QStringLiteral("Top"), std::optional<std::int64_t> total = 1000000)
{
    auto s = std::make_shared<SamplingSettings>();
    s->sampling_technique = technique;
    s->total_rows = total;
    s->sample_size_app = 10000;
    s->sample_size_app_percentage = 1;
    return s;
}

} // namespace

class TestSamplingEditors : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls this after every test function and every data row, even when a check failed and
    // returned early. The dialog runner is static, so a runner left behind would answer the
    // dialogs of later tests.
    void cleanup() { SamplingSettingsWidget::set_dialog_runner({}); }

    void widget_row_count_data();
    void widget_row_count();
    void widget_all_and_top();
    void widget_technique_from_record_data();
    void widget_technique_from_record();
    void widget_refill_never_reenters();
    void widget_description_data();
    void widget_description();
    void widget_advanced_cancel_and_ok();
    void widget_construction();

    void dialog_opening();
    void dialog_node_rows_data();
    void dialog_node_rows();
    void dialog_queries();
    void dialog_labels_without_counts();
    void dialog_help_box();
};

// Accepted input is stored and the field rewritten with grouping commas; commas are dropped
// wherever they stand, so 1,2,3 becomes 123. Zero is raised to 1 by the record, and the field
// shows the corrected value. Anything else, including a number too large for 64 bits, leaves the
// stored 10,000 alone and the typed text as it is, so that a user can go on editing it.
void TestSamplingEditors::widget_row_count_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("field");
    QTest::newRow("digits") << "12345" << qint64(12345) << "12,345";
    QTest::newRow("pasted commas") << "1,2,3" << qint64(123) << "123";
    QTest::newRow("leading zeros") << "007" << qint64(7) << "7";
    QTest::newRow("zero keeps the record's bound") << "0" << qint64(1) << "1";
    QTest::newRow("empty") << "" << qint64(10000) << "";
    QTest::newRow("letter") << "12a" << qint64(10000) << "12a";
    QTest::newRow("blank") << "1 2" << qint64(10000) << "1 2";
    QTest::newRow("minus") << "-5" << qint64(10000) << "-5";
    QTest::newRow("decimal point") << "5.5" << qint64(10000) << "5.5";
    QTest::newRow("too long for a count") << "99999999999999999999" << qint64(10000) << "99999999999999999999";
}

void TestSamplingEditors::widget_row_count()
{
    QFETCH(QString, typed);
    QFETCH(qint64, count);
    QFETCH(QString, field);
    auto s = record();
    SamplingSettingsWidget w(nullptr, s);
    // setText emits textChanged just as typing does, and the slots run before it returns, so the
    // record can be checked at once.
    w.ui->read_rows_app_line_edit->setText(typed);
    QCOMPARE(*s->sample_size_app, count);
    QCOMPARE(w.ui->read_rows_app_line_edit->text(), field);
    // Compares pointers: the widget edits the very record it was given, and whoever else holds
    // that record sees the edits immediately.
    QCOMPARE(w.get_selected_sampling_settings(), s);
}

void TestSamplingEditors::widget_all_and_top()
{
    auto s = record();
    SamplingSettingsWidget w(nullptr, s);
    // 37 percent of the 1,000,000 rows is 370,000, so an edit of the percentage has to rewrite the
    // row field as well.
    w.ui->read_percentage_app_spin_box->setValue(37);
    QCOMPARE(s->sample_size_app_percentage, 37);
    QCOMPARE(w.ui->read_rows_app_line_edit->text(), QStringLiteral("370,000"));

    QSignalSpy percent(w.ui->read_percentage_app_spin_box, &QSpinBox::valueChanged);
    w.ui->sampling_technique_combobox->setCurrentIndex(0); // "All"
    // Going from 37 to 100 emits exactly one change. A second one would mean that the refill after
    // the change had triggered the slot again.
    QCOMPARE(percent.count(), 1);
    QCOMPARE(s->sample_size_app_percentage, 100);
    QCOMPARE(s->sampling_technique, QStringLiteral("All"));
    QVERIFY(!w.ui->read_rows_app_line_edit->isEnabled());
    QCOMPARE(w.ui->read_rows_app_line_edit->text(), QStringLiteral("1,000,000"));

    w.ui->sampling_technique_combobox->setCurrentIndex(1); // "Top"
    QVERIFY(w.ui->read_rows_app_line_edit->isEnabled());
    // Leaving All enables the field again but does not bring back the earlier 37 percent; the old
    // value is not remembered.
    QCOMPARE(w.ui->read_percentage_app_spin_box->value(), 100);
    QCOMPARE(s->sampling_technique, QStringLiteral("Top"));

    // "All" again while 100 already shows only disables the field.
    percent.clear();
    w.ui->sampling_technique_combobox->setCurrentIndex(0);
    QCOMPARE(percent.count(), 0);
    QVERIFY(!w.ui->read_rows_app_line_edit->isEnabled());
    // All locks only the row field. The percentage box stays usable.
    QVERIFY(w.ui->read_percentage_app_spin_box->isEnabled());
}

// Stored names match without regard to case and are written back in the spelling of the list, so
// RANDOM becomes Random in the record. An unknown name leaves the first item selected, and the
// record then becomes All with the field disabled.
void TestSamplingEditors::widget_technique_from_record_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("field_enabled");
    QTest::newRow("upper RANDOM") << "RANDOM" << "Random" << true;
    QTest::newRow("lower top") << "top" << "Top" << true;
    // All is the item a new combo box already shows, so selecting it emits no index change. The
    // field must be disabled by initialize itself and not only by the slot for that signal.
    QTest::newRow("ALL disables even without a change of item") << "ALL" << "All" << false;
    QTest::newRow("unknown keeps the first item") << "Sideways" << "All" << false;
}

void TestSamplingEditors::widget_technique_from_record()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(bool, field_enabled);
    auto s = record(stored);
    SamplingSettingsWidget w(nullptr, s);
    // Constructing the widget with a record fills it but leaves it hidden; initialize is what
    // shows it.
    QVERIFY(!w.isVisible());
    w.initialize(s);
    QVERIFY(w.isVisible());
    QCOMPARE(w.ui->sampling_technique_combobox->currentText(), shown);
    QCOMPARE(s->sampling_technique, shown);
    QCOMPARE(w.ui->read_rows_app_line_edit->isEnabled(), field_enabled);
}

// The spies count signals that reach the outside. Filling the controls from a record must be
// silent, because the slots would otherwise write half-filled controls back into that same record.
void TestSamplingEditors::widget_refill_never_reenters()
{
    SamplingSettingsWidget w(nullptr, record());
    QSignalSpy text(w.ui->read_rows_app_line_edit, &QLineEdit::textChanged);
    QSignalSpy percent(w.ui->read_percentage_app_spin_box, &QSpinBox::valueChanged);

    // Differs from the first record in technique, rows and percentage, so each control really has
    // to change; setting an equal value would emit nothing and prove nothing.
    auto s = record(QStringLiteral("Bottom"));
    s->sample_size_app = 250000;
    s->sample_size_app_percentage = 25;
    w.initialize(s);
    QCOMPARE(text.count(), 0);
    QCOMPARE(percent.count(), 0);
    QCOMPARE(w.ui->read_rows_app_line_edit->text(), QStringLiteral("250,000"));
    QCOMPARE(w.ui->read_percentage_app_spin_box->value(), 25);

    // A user edit runs once; its refill adds nothing.
    w.ui->read_percentage_app_spin_box->setValue(50);
    QCOMPARE(percent.count(), 1);
    QCOMPARE(text.count(), 0);
    QCOMPARE(w.ui->read_rows_app_line_edit->text(), QStringLiteral("500,000"));

    // "All" through initialize: one value set by the rule, no refill re-entering.
    percent.clear();
    // The starting 10 percent and 100,000 rows do not fit All, so the rule has something to
    // correct: it must arrive at 100 percent and the full total.
    auto all = record(QStringLiteral("all"));
    all->sample_size_app_percentage = 10;
    all->sample_size_app = 100000;
    w.initialize(all);
    QCOMPARE(percent.count(), 1);
    QCOMPARE(text.count(), 0);
    QCOMPARE(all->sample_size_app_percentage, 100);
    QCOMPARE(w.ui->read_percentage_app_spin_box->value(), 100);
    QCOMPARE(w.ui->read_rows_app_line_edit->text(), QStringLiteral("1,000,000"));
}

// Node rows are named only when they are set and exceed the application's rows, and the engine
// only when it is set and not AUTO. Two parts are joined by a comma, and with neither the text is
// empty, without braces.
void TestSamplingEditors::widget_description_data()
{
    QTest::addColumn<std::optional<qint64>>("node");
    QTest::addColumn<std::optional<qint64>>("app");
    QTest::addColumn<std::optional<VMREng>>("engine");
    QTest::addColumn<QString>("text");
    QTest::newRow("both") << std::optional<qint64>(1000000) << std::optional<qint64>(10000)
                          << std::optional<VMREng>(VMREng::SPARK) << "{ Read Rows in Node: 1000000, Engine : SPARK }";
    QTest::newRow("auto engine") << std::optional<qint64>(100000) << std::optional<qint64>(10000)
                                 << std::optional<VMREng>(VMREng::AUTO) << "{ Read Rows in Node: 100000 }";
    QTest::newRow("equal rows") << std::optional<qint64>(10000) << std::optional<qint64>(10000)
                                << std::optional<VMREng>(VMREng::DASK) << "{ Engine : DASK }";
    QTest::newRow("no node rows") << std::optional<qint64>() << std::optional<qint64>(10000)
                                  << std::optional<VMREng>(VMREng::RAPIDS_DASK) << "{ Engine : RAPIDS_DASK }";
    QTest::newRow("nothing") << std::optional<qint64>() << std::optional<qint64>(10000) << std::optional<VMREng>()
                             << "";
    QTest::newRow("equal and auto") << std::optional<qint64>(10000) << std::optional<qint64>(10000)
                                    << std::optional<VMREng>(VMREng::AUTO) << "";
}

void TestSamplingEditors::widget_description()
{
    QFETCH(std::optional<qint64>, node);
    QFETCH(std::optional<qint64>, app);
    QFETCH(std::optional<VMREng>, engine);
    QFETCH(QString, text);
    auto s = record();
    s->sample_size_node = node;
    s->sample_size_app = app;
    s->engine = engine;
    SamplingSettingsWidget w(nullptr, s);
    QCOMPARE(w.ui->selected_advanced_settings_description_label->text(), text);
    // Read by the application itself, the page names no worker's rows; the engine stays.
    w.set_read_by_worker(false);
    QString local = text;
    // Derives the expected text from the full one. With both parts, dropping the node part and its
    // comma leaves { Engine : SPARK }. With node rows alone the braces remain around two spaces,
    // which the next step turns into an empty string.
    local.remove(QRegularExpression(QStringLiteral("Read Rows in Node: \\d+(, )?")));
    if (local == QLatin1String("{  }"))
        local.clear();
    QCOMPARE(w.ui->selected_advanced_settings_description_label->text(), local);
    // and keeps saying so as the rows are edited.
    w.ui->read_rows_app_line_edit->setText(QStringLiteral("5,999"));
    QVERIFY(!w.ui->selected_advanced_settings_description_label->text().contains(QLatin1String("Node")));
    w.set_read_by_worker(true);
    // The application's rows are now 5,999, so the answer can differ from the start of the test:
    // in the equal rows case 10,000 against 10,000 was not named, but 10,000 against 5,999 is. The
    // comparison must use the current row count, not the one from initialize.
    QCOMPARE(w.ui->selected_advanced_settings_description_label->text().contains(QLatin1String("Read Rows in Node")),
             node.has_value() && *node > 5999);
}

void TestSamplingEditors::widget_advanced_cancel_and_ok()
{
    auto s = record();
    SamplingSettingsWidget w(nullptr, s);
    // A copy by value, because s points to the live record and comparing it with itself would show
    // nothing.
    const SamplingSettings before = *s;
    const QString field = w.ui->read_rows_app_line_edit->text();

    // The runner stands in for showing the dialog: it receives the dialog ready built, may work
    // its controls, and returns true for OK or false for Cancel.
    SamplingSettingsWidget::set_dialog_runner([](AdvancedSettingsDialog &d) {
        d.ui->read_rows_app_line_edit->setText(QStringLiteral("5,000"));
        d.ui->engine_combo_box->setCurrentIndex(2);
        d.ui->read_percentage_app_spin_box->setValue(80);
        return false;
    });
    w.ui->advanced_settings_push_button->click();
    // After Cancel both the pointer and the contents are the old ones. The dialog writes into its
    // record while controls change, so this holds only because the widget hands it a separate
    // record.
    QCOMPARE(w.get_selected_sampling_settings(), s);
    QVERIFY(*s == before);
    QCOMPARE(w.ui->read_rows_app_line_edit->text(), field);
    QCOMPARE(w.ui->selected_advanced_settings_description_label->text(), QString());

    SamplingSettingsWidget::set_dialog_runner([](AdvancedSettingsDialog &d) {
        d.ui->engine_combo_box->setCurrentIndex(2); // SPARK ticks the check box
        d.ui->read_rows_app_line_edit->setText(QStringLiteral("2,000"));
        return true;
    });
    w.ui->advanced_settings_push_button->click();
    const auto taken = w.get_selected_sampling_settings();
    // OK replaces the widget's record with the one the dialog worked on and leaves the first one
    // untouched. Callers must therefore ask get_selected_sampling_settings again afterwards and
    // not keep the pointer they passed in.
    QVERIFY(taken != s);
    QVERIFY(*s == before);
    QCOMPARE(taken->engine, std::optional<VMREng>(VMREng::SPARK));
    // Nobody set this flag by hand; it follows from choosing SPARK.
    QVERIFY(taken->run_steps_only_on_cloud);
    QCOMPARE(w.ui->read_rows_app_line_edit->text(), QStringLiteral("2,000"));
    QCOMPARE(w.ui->selected_advanced_settings_description_label->text(), QStringLiteral("{ Engine : SPARK }"));
    // Later edits go to the dialog's record, not to the one given first.
    w.ui->read_rows_app_line_edit->setText(QStringLiteral("3000"));
    QCOMPARE(*taken->sample_size_app, qint64(3000));
    QCOMPARE(*s->sample_size_app, qint64(10000));
}

void TestSamplingEditors::widget_construction()
{
    SamplingSettingsWidget fresh(nullptr);
    SamplingSettingsWidget other(nullptr);
    QVERIFY(!fresh.isVisible());
    QVERIFY(fresh.get_selected_sampling_settings());
    // Without a record each widget makes its own. A shared default would let one widget's edits
    // appear in another.
    QVERIFY(fresh.get_selected_sampling_settings() != other.get_selected_sampling_settings());
    QCOMPARE(fresh.ui->sampling_technique_combobox->count(), 4);
    // The item data is upper case while the visible text is not, as in ALL and All. The order
    // matters too: other tests select All by index 0 and Top by index 1.
    const QStringList data = {"ALL", "TOP", "RANDOM", "BOTTOM"};
    for (int i = 0; i < 4; ++i)
        QCOMPARE(fresh.ui->sampling_technique_combobox->itemData(i).toString(), data[i]);
    // A record without a row count keeps the constructor's 10,000.
    auto s = record();
    s->sample_size_app.reset();
    SamplingSettingsWidget w(nullptr, s);
    QCOMPARE(w.ui->read_rows_app_line_edit->text(), QStringLiteral("10,000"));
    // A null record is ignored, so the widget keeps the one it has and always has something to
    // write to.
    w.initialize(nullptr);
    QCOMPARE(w.get_selected_sampling_settings(), s);
}

void TestSamplingEditors::dialog_opening()
{
    auto spark = record();
    spark->engine = VMREng::SPARK;
    // SPARK with the box unticked contradicts the rule that applies when an engine is picked.
    // Opening must show what was stored, so filling the dialog may not run that rule.
    spark->run_steps_only_on_cloud = false;
    AdvancedSettingsDialog a(nullptr, spark);
    QCOMPARE(a.ui->engine_combo_box->currentText(), QStringLiteral("SPARK"));
    QVERIFY(!a.ui->run_steps_only_on_cloud_checkbox->isChecked());
    QCOMPARE(a.ui->engine_combo_box->count(), 6);
    // The visible name of this engine differs from its enum name RAPIDS_DASK, so the text cannot
    // be used directly as the engine's name.
    QCOMPARE(a.ui->engine_combo_box->itemText(5), QStringLiteral("RAPIDS+DASK (Parallel GPU)"));

    auto top = record(QStringLiteral("TOP"));
    AdvancedSettingsDialog b(nullptr, top);
    QCOMPARE(b.ui->sampling_technique_combobox->currentText(), QStringLiteral("Top"));
    // Opening is not entirely without effect on the record: the technique is rewritten in the
    // spelling of the list.
    QCOMPARE(top->sampling_technique, QStringLiteral("Top"));

    auto over = record();
    // 150 is beyond what the spin box can show, which is limited to 100. The record keeps its 150
    // and the row field its 10,000, so the limited value is not written back merely by opening the
    // dialog.
    over->sample_size_app_percentage = 150;
    AdvancedSettingsDialog c(nullptr, over);
    QCOMPARE(c.ui->read_percentage_app_spin_box->value(), 100);
    QCOMPARE(over->sample_size_app_percentage, 150);
    QCOMPARE(c.ui->read_rows_app_line_edit->text(), QStringLiteral("10,000"));
    QCOMPARE(c.ui->estimated_total_rows_label->text(),
             QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">~1,000,000</span></p></body></html>"));

    // The engine rule ticks and unticks; the tick at OK is what goes back.
    c.ui->engine_combo_box->setCurrentIndex(1);
    QVERIFY(!c.ui->run_steps_only_on_cloud_checkbox->isChecked());
    c.ui->engine_combo_box->setCurrentIndex(4);
    QVERIFY(c.ui->run_steps_only_on_cloud_checkbox->isChecked());
    c.ui->run_steps_only_on_cloud_checkbox->setChecked(false);
    // The engine rule only proposes a tick. A user may remove it afterwards, and
    // selected_sampling_settings takes the box as it stands at that moment.
    QVERIFY(!c.selected_sampling_settings()->run_steps_only_on_cloud);
    // The dialog edits the record it was given and returns the same pointer; it makes no copy, so
    // undoing on Cancel is up to its caller.
    QCOMPARE(c.selected_sampling_settings(), over);
    QCOMPARE(over->engine, std::optional<VMREng>(VMREng::RAPIDS));
}

// All, an emptied field and letters mean the whole total, while 5,000 is read as 5000 with the
// comma dropped. In none of these cases is the typed text replaced. If the total is unknown, All
// leaves the node rows unset, not zero.
void TestSamplingEditors::dialog_node_rows_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<std::optional<qint64>>("total");
    QTest::addColumn<std::optional<qint64>>("node");
    QTest::addColumn<QString>("shown");
    QTest::newRow("All") << "All" << std::optional<qint64>(1000000) << std::optional<qint64>(1000000) << "All";
    QTest::newRow("emptied") << "" << std::optional<qint64>(1000000) << std::optional<qint64>(1000000) << "";
    QTest::newRow("letters") << "abc" << std::optional<qint64>(1000000) << std::optional<qint64>(1000000) << "abc";
    QTest::newRow("count") << "5,000" << std::optional<qint64>(1000000) << std::optional<qint64>(5000) << "5,000";
    QTest::newRow("All without a total") << "All" << std::optional<qint64>() << std::optional<qint64>() << "All";
}

void TestSamplingEditors::dialog_node_rows()
{
    QFETCH(QString, typed);
    QFETCH(std::optional<qint64>, total);
    QFETCH(std::optional<qint64>, node);
    QFETCH(QString, shown);
    auto s = record(QStringLiteral("Top"), total);
    s->sample_size_app = 50000;
    // Starting from 70,000 makes sure that every expected value, including unset, results from the
    // typed text and not from a field that was never touched.
    s->sample_size_node = 70000;
    AdvancedSettingsDialog d(nullptr, s);
    d.ui->read_rows_node_combo->setCurrentText(typed);
    // The record never lets the Cloud Worker read fewer rows than the application.
    QCOMPARE(s->sample_size_node, node);
    QCOMPARE(d.ui->read_rows_node_combo->currentText(), shown);
    // Typed text must not be added to the list as an item; the combo box keeps its single entry.
    QCOMPARE(d.ui->read_rows_node_combo->count(), 1);
}

// The two query functions are more than plain getters: text that is not a number makes them return
// 0 and empties the field. They do not touch the record.
void TestSamplingEditors::dialog_queries()
{
    auto s = record();
    AdvancedSettingsDialog d(nullptr, s);
    d.ui->read_rows_app_line_edit->setText(QStringLiteral("1,234"));
    QCOMPARE(d._get_selected_sample_size_app(), std::int64_t(1234));
    QCOMPARE(d.ui->read_rows_app_line_edit->text(), QStringLiteral("1,234"));
    // Taken after 1,234 has been stored, so the comparison below shows that neither the bad text
    // x1 nor the query changed the record.
    const SamplingSettings before = *s;
    d.ui->read_rows_app_line_edit->setText(QStringLiteral("x1"));
    QCOMPARE(d._get_selected_sample_size_app(), std::int64_t(0));
    QCOMPARE(d.ui->read_rows_app_line_edit->text(), QString());
    QVERIFY(*s == before);

    d.ui->read_rows_node_combo->setCurrentIndex(0);
    d.ui->read_rows_node_combo->setCurrentText(QStringLiteral("All"));
    // The word All is no number for the query, so it yields 0 and clears the field. The record
    // already received 1,000,000 when the text was set, and clearing the field does not undo that.
    QCOMPARE(d._get_selected_sample_size_node(), std::int64_t(0));
    QCOMPARE(d.ui->read_rows_node_combo->currentText(), QString());
    QCOMPARE(s->sample_size_node, std::optional<qint64>(1000000));

    // A technique change goes through the record's own rule, then refills.
    d.ui->sampling_technique_combobox->setCurrentIndex(0);
    QCOMPARE(s->sampling_technique, QStringLiteral("All"));
    QCOMPARE(d.ui->read_percentage_app_spin_box->value(), 100);
    QCOMPARE(d.ui->read_rows_app_line_edit->text(), QStringLiteral("1,000,000"));
}

void TestSamplingEditors::dialog_labels_without_counts()
{
    // A missing count and a negative one must look the same to the user: both labels show zero.
    for (const std::optional<qint64> v : {std::optional<qint64>(), std::optional<qint64>(-1)}) {
        auto s = record(QStringLiteral("Top"), v);
        s->total_size_in_bytes = v;
        AdvancedSettingsDialog d(nullptr, s);
        // The angle brackets belong to the surrounding markup. With them in the search text the
        // label must hold exactly ~0, and a longer number that merely contains it would fail.
        QVERIFY(d.ui->estimated_total_rows_label->text().contains(QStringLiteral(">~0<")));
        QVERIFY2(d.ui->file_size_label->text().contains(QStringLiteral(">0 bytes<")),
                 qPrintable(d.ui->file_size_label->text()));
    }
}

void TestSamplingEditors::dialog_help_box()
{
    auto s = record();
    const SamplingSettings before = *s;
    AdvancedSettingsDialog d(nullptr, s);
    // click() returns only after its slot has finished, and a modal box holds that slot until it
    // is answered, so the driver has to be in place before the click.
    test::ModalBoxDriver driver;
    d.ui->run_steps_only_on_cloud_help_button->click();
    QCOMPARE(driver.count(), 1);
    QCOMPARE(driver.last().title, QStringLiteral("Help"));
    // The box shows the button's own tool tip, so the help text is kept in one place. The text
    // ends with a space, which the next check includes.
    QCOMPARE(driver.last().text, d.ui->run_steps_only_on_cloud_help_button->toolTip());
    QVERIFY(driver.last().text.endsWith(QStringLiteral("thin client. ")));
    QVERIFY(*s == before);
}

// Supplies main() with an application object, which widgets need before any of them is created.
// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_MAIN(TestSamplingEditors)
#include "tst_cv_sampling_editors.moc"
