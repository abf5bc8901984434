// The code export dialog on its form: construction per engine, the exclusive engine and
// template choices, the schedule fields and their getters, and the OK check of a scheduled
// workflow's interval.
#include "worksheet/prep_prompts/code_export_dialog.h"

#include "app/glyph_library/icon_manager.h"
#include "core/base/vmr_error.h"
#include "support/form_probe.h"
#include "support/modal_box_driver.h"

#include <QDateTimeEdit>
#include <QSignalSpy>
#include <QtTest>

#include <ctime>

using namespace velmora;
using velmora::test::ModalBoxDriver;
using velmoracore::VMREng;

namespace {

// Object names on the form. The helpers below return names in the order of these lists, so the
// comparisons depend on that order as well.
const QStringList ENGINE_BOXES{"pandasCheckBox", "daskCheckBox", "rapidsCheckBox", "rapidsDaskCheckBox", "sparkCheckBox"};
const QStringList TEMPLATE_BOXES{"jupyterCheckBox", "pythonLibCheckBox", "airflowCheckBox"};
const QStringList SCHEDULE_WIDGETS{"schedule_interval_combo", "schedule_interval_label", "schedule_start_date_label",
                                   "schedule_start_date_time_edit"};

// Lists the ticked boxes by name, which lets one comparison show both that the right box is ticked
// and that the others are not. Each name has to exist on the form, since the lookup result is used
// directly.
QStringList ticked(const QDialog &d, const QStringList &names)
{
    QStringList out;
    for (const QString &n : names)
        if (d.findChild<QCheckBox *>(n)->isChecked())
            out << n;
    return out;
}

// Asks isHidden() and not isVisible(): a child of a dialog that was never shown is not visible
// either way, while isHidden() tells whether the widget itself is set to be hidden. The helper
// therefore works before show().
QStringList shown_schedule(const QDialog &d)
{
    QStringList out;
    for (const QString &n : SCHEDULE_WIDGETS)
        if (!d.findChild<QWidget *>(n)->isHidden())
            out << n;
    return out;
}

QStringList items_of(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// click() runs the button's full click, toggling a checkable one and emitting its signals, so the
// dialog's handlers run as for a user. The base class covers both the check boxes and the logo
// push buttons.
void click(QDialog &d, const QString &name)
{
    d.findChild<QAbstractButton *>(name)->click();
}

// Points the process's local time at a POSIX zone for one scope.
struct LocalZone {
    // Member initialisers run before the constructor body, so this holds the earlier value and not
    // the one being set.
    QByteArray before = qgetenv("TZ");
    explicit LocalZone(const QByteArray &tz)
    {
        // The C library keeps its own copy of the zone rules, so a changed TZ takes effect for
        // sure only after tzset().
        qputenv("TZ", tz);
        tzset();
    }
    // Being a destructor, this also runs when a failed QCOMPARE returns early from the test, so a
    // changed zone cannot leak into later tests. An unset TZ was read as an empty array and is
    // unset again.
    ~LocalZone()
    {
        if (before.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", before);
        tzset();
    }
};

// Compared with the box character for character, including the blank before the second line break;
// %1 takes the value as the user typed it.
const QString INVALID = QStringLiteral("Your cron value: '%1' is not valid.\nPlease check again. \nIf it contains '?', "
                                       "consider replacing with '*'");

} // namespace

class TestCodeExportDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Registers the compiled-in images before the first dialog is built, as its header picture and
    // window icon are looked up in them.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }
    // Runs after every test function and data row. The clock is static and start_field sets it to
    // a lambda that refers to a local variable, so it must not outlive that test.
    void cleanup() { CodeExportDialog::utc_clock = {}; }

    void construction_data()
    {
        QTest::addColumn<int>("engine"); // -1: the default argument
        QTest::addColumn<QString>("box");
        QTest::newRow("default") << -1 << "pandasCheckBox";
        QTest::newRow("auto") << int(VMREng::AUTO) << "pandasCheckBox";
        QTest::newRow("pandas") << int(VMREng::PANDAS) << "pandasCheckBox";
        QTest::newRow("dask") << int(VMREng::DASK) << "daskCheckBox";
        QTest::newRow("rapids") << int(VMREng::RAPIDS) << "rapidsCheckBox";
        QTest::newRow("rapids dask") << int(VMREng::RAPIDS_DASK) << "rapidsDaskCheckBox";
        QTest::newRow("spark") << int(VMREng::SPARK) << "sparkCheckBox";
    }

    // Looks at the dialog as it stands right after the constructor, without showing it: engine
    // from the argument, Jupyter as the template, no schedule fields.
    void construction()
    {
        QFETCH(int, engine);
        QFETCH(QString, box);
        QWidget parent;
        // A pointer lets the two constructor forms share the checks below. It is declared after
        // parent, so the dialog is destroyed first and the parent does not delete it a second
        // time.
        std::unique_ptr<CodeExportDialog> made;
        if (engine < 0)
            made = std::make_unique<CodeExportDialog>(&parent, QStringLiteral("sales_q3"));
        else
            made = std::make_unique<CodeExportDialog>(&parent, QStringLiteral("sales_q3"), VMREng(engine));
        CodeExportDialog &d = *made;
        QCOMPARE(d.parentWidget(), &parent);
        QCOMPARE(d.objectName(), QStringLiteral("CodeExportDialog"));
        QCOMPARE(d.windowTitle(), QStringLiteral("Export Code and Deploy to Production"));
        QCOMPARE(d.windowIcon().cacheKey(), VMRDialog::icons().code_icon().cacheKey());
        QCOMPARE(ticked(d, ENGINE_BOXES), QStringList{box});
        QCOMPARE(ticked(d, TEMPLATE_BOXES), QStringList{"jupyterCheckBox"});
        QCOMPARE(shown_schedule(d), QStringList());
        QCOMPARE(d.ui.export_name_edit->text(), QStringLiteral("sales_q3"));
        // The option boxes as the form sets them: the credentials box unticked at every opening.
        QVERIFY(d.ui.view_exported_code_check->isChecked());
        QVERIFY(d.ui.save_conn_to_file_check->isChecked());
        QVERIFY(!d.ui.save_cloud_credentials_check->isChecked());
        const QPixmap header = d.ui.header_img_label->pixmap();
        QVERIFY(!header.isNull());
        // The picture is scaled to fit a 50 by 50 square with its longer side filling it, so a 100
        // by 60 image would become 50 by 30.
        QVERIFY(header.width() <= 50 && header.height() <= 50 && qMax(header.width(), header.height()) == 50);
        // A second, untouched copy of the form gives the base font sizes. The dialog's labels are
        // compared with it as one point larger, which holds whatever the platform's default size
        // is.
        QDialog plain;
        Ui_ScriptOutputForm base;
        base.setupUi(&plain);
        QCOMPARE(d.ui.title_label->font().pointSize(), base.title_label->font().pointSize() + 1);
        for (QLabel *l : {d.ui.data_platform_label, d.ui.code_template_label}) {
            QCOMPARE(l->font().pointSize(), base.data_platform_label->font().pointSize() + 1);
            QCOMPARE(l->font().weight(), QFont::Medium);
        }
    }

    // What the dialog and its opener read is on the form, built once, under these names.
    void form_contract()
    {
        // The table pairs object names with exact widget classes. Renaming a widget or changing
        // its class in the form shows up here rather than as a failed lookup at run time.
        CodeExportDialog d(nullptr, QStringLiteral("x"));
        const QList<std::pair<const char *, const char *>> read{
            {"pandasCheckBox", "QCheckBox"},       {"daskCheckBox", "QCheckBox"},
            {"rapidsCheckBox", "QCheckBox"},       {"rapidsDaskCheckBox", "QCheckBox"},
            {"sparkCheckBox", "QCheckBox"},        {"pandasPushButton", "QPushButton"},
            {"daskPushButton", "QPushButton"},     {"rapidsPushButton", "QPushButton"},
            {"sparkPushButton", "QPushButton"},    {"jupyterCheckBox", "QCheckBox"},
            {"pythonLibCheckBox", "QCheckBox"},    {"airflowCheckBox", "QCheckBox"},
            {"jupyterPushButton", "QPushButton"},  {"pythonLibPushButton", "QPushButton"},
            {"airflowPushButton", "QPushButton"},  {"schedule_interval_combo", "QComboBox"},
            {"schedule_interval_label", "QLabel"}, {"schedule_start_date_label", "QLabel"},
            {"schedule_start_date_time_edit", "QDateTimeEdit"}, {"export_name_edit", "QLineEdit"},
            {"view_exported_code_check", "QCheckBox"}, {"save_conn_to_file_check", "QCheckBox"},
            {"save_cloud_credentials_check", "QCheckBox"}, {"buttonBox", "QDialogButtonBox"}};
        for (const auto &[name, cls] : read) {
            const QList<QWidget *> found = d.findChildren<QWidget *>(QString::fromLatin1(name));
            // Exactly one: a missing widget gives 0, and a form set up twice on the same dialog
            // gives 2.
            QCOMPARE(found.size(), 1);
            QCOMPARE(QByteArray(found.first()->metaObject()->className()), QByteArray(cls));
        }
        QVERIFY(d.ui.schedule_interval_combo->isEditable());
        // The combined engine has no logo of its own; its check box is the only way to pick it.
        QVERIFY(d.findChildren<QPushButton *>(QStringLiteral("rapidsDaskPushButton")).isEmpty());
        // OK has one way in: the form's own connection to accept.
        const QMetaMethod accepted = QMetaMethod::fromSignal(&QDialogButtonBox::accepted);
        // A button box may have receivers of its own on accepted, so a fresh one serves as the
        // baseline. The dialog's box may have just one more; a second connection would run the OK
        // handling twice for one click.
        QDialogButtonBox fresh;
        QCOMPARE(test::detail::ReceiverCount::of(d.ui.buttonBox, accepted),
                 test::detail::ReceiverCount::of(&fresh, accepted) + 1);
        QSignalSpy accepts(&d, &QDialog::accepted);
        d.show();
        d.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(accepts.count(), 1);
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }

    // An engine or template outside the known set raises a SystemError that names the value, both
    // from the constructor and from the selection handlers.
    void unknown_engine_and_template()
    {
        try {
            CodeExportDialog d(nullptr, QStringLiteral("x"), VMREng(42));
            QFAIL("no error");
        } catch (const velmoracore::SystemError &e) {
            QCOMPARE(e.message(), QStringLiteral("Unknown engine 42"));
        }
        CodeExportDialog d(nullptr, QStringLiteral("x"));
        // Picks the workflow template first, so that the schedule fields are showing and the
        // failed choice after it has something to clear.
        d._on_handle_data_template_selection(CodeExportDialog::AIRFLOW);
        try {
            d._on_handle_data_template_selection(QStringLiteral("jupyter"));
            QFAIL("no error");
        } catch (const velmoracore::SystemError &e) {
            QCOMPARE(e.message(), QStringLiteral("Unknown template jupyter"));
        }
        // Boxes and schedule fields are reset before the value is looked up, so after the error no
        // template is ticked, rather than the earlier one remaining.
        QCOMPARE(ticked(d, TEMPLATE_BOXES), QStringList());
        QCOMPARE(shown_schedule(d), QStringList());
        QVERIFY_THROWS_EXCEPTION(velmoracore::SystemError, d._on_data_engine_selection_changed(VMREng(-1)));
        QCOMPARE(ticked(d, ENGINE_BOXES), QStringList());
    }

    // Each row gives the clicks in order, then the single engine and template expected to be
    // ticked at the end.
    void clicks_keep_one_engine_and_one_template_data()
    {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("template_box");
        QTest::newRow("logo moves the engine") << QStringList{"sparkCheckBox", "rapidsPushButton"} << "rapidsCheckBox"
                                               << "jupyterCheckBox";
        // A plain check box would untick on the second click; here the choice behaves like a radio
        // button and one engine stays ticked.
        QTest::newRow("ticked box clicked again") << QStringList{"daskCheckBox", "daskCheckBox"} << "daskCheckBox"
                                                  << "jupyterCheckBox";
        QTest::newRow("rapids with dask by its box") << QStringList{"sparkPushButton", "rapidsDaskCheckBox"}
                                                     << "rapidsDaskCheckBox" << "jupyterCheckBox";
        QTest::newRow("ticked template clicked again") << QStringList{"jupyterCheckBox", "jupyterPushButton"}
                                                       << "pandasCheckBox" << "jupyterCheckBox";
        // The two groups are independent: template clicks leave Dask ticked, and the row after it
        // shows the same the other way round.
        QTest::newRow("templates leave the engine") << QStringList{"daskPushButton", "pythonLibPushButton", "airflowCheckBox"}
                                                    << "daskCheckBox" << "airflowCheckBox";
        QTest::newRow("engines leave the template") << QStringList{"pythonLibCheckBox", "sparkCheckBox", "pandasPushButton"}
                                                    << "pandasCheckBox" << "pythonLibCheckBox";
    }

    void clicks_keep_one_engine_and_one_template()
    {
        QFETCH(QStringList, clicks);
        QFETCH(QString, engine);
        QFETCH(QString, template_box);
        CodeExportDialog d(nullptr, QStringLiteral("x"));
        for (const QString &name : clicks)
            click(d, name);
        QCOMPARE(ticked(d, ENGINE_BOXES), QStringList{engine});
        QCOMPARE(ticked(d, TEMPLATE_BOXES), QStringList{template_box});
        // The schedule fields follow the template alone: all four show for the workflow template
        // and none for the others.
        QCOMPARE(shown_schedule(d), template_box == QLatin1String("airflowCheckBox") ? SCHEDULE_WIDGETS : QStringList());
    }

    // Clicks on the templates and engines, as a user's on the shown dialog, move no button and
    // no field, OK included, and leave the dialog its size.
    void template_clicks_move_nothing()
    {
        CodeExportDialog d(nullptr, QStringLiteral("x"));
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // The watched list also holds the schedule fields added below, which are hidden at first.
        // Their geometry has to stay the same too, so their space must be reserved while they are
        // hidden.
        QList<QWidget *> watched{d.ui.buttonBox->button(QDialogButtonBox::Ok), d.ui.buttonBox->button(QDialogButtonBox::Cancel)};
        for (const QStringList &names : {ENGINE_BOXES, TEMPLATE_BOXES})
            for (const QString &n : names)
                watched << d.findChild<QWidget *>(n);
        for (const QString &n : SCHEDULE_WIDGETS)
            watched << d.findChild<QWidget *>(n);
        // Takes a snapshot of the dialog's size and every watched widget. Pending events are
        // handled first, so that a layout change caused by the last click is already applied, and
        // positions are mapped to the dialog because widgets may sit in nested containers.
        const auto places = [&] {
            QCoreApplication::processEvents();
            QList<QRect> out{QRect(QPoint(), d.size())};
            for (QWidget *w : watched)
                out << QRect(w->mapTo(&d, QPoint()), w->size());
            return out;
        };
        const QList<QRect> before = places();
        for (const char *name : {"airflowCheckBox", "pythonLibCheckBox", "airflowPushButton", "daskCheckBox", "jupyterCheckBox"}) {
            auto *button = d.findChild<QAbstractButton *>(QString::fromLatin1(name));
            // Clicks near the left edge, where a check box has its indicator; the middle of a box
            // stretched by the layout may lie outside the area that reacts.
            QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, button->height() / 2));
            // Makes sure the mouse click really reached the workflow box. If it had missed,
            // nothing would have changed and the geometry comparison would pass without testing
            // anything.
            QVERIFY2(button->objectName() != QLatin1String("airflowCheckBox") || d.ui.airflowCheckBox->isChecked(), name);
            QVERIFY2(places() == before, name);
        }
    }

    void schedule_fields_keep_their_values_while_hidden()
    {
        CodeExportDialog d(nullptr, QStringLiteral("x"));
        click(d, QStringLiteral("airflowPushButton"));
        QCOMPARE(shown_schedule(d), SCHEDULE_WIDGETS);
        // A date far from the default and in UTC, so the getter's result can be compared with its
        // epoch seconds directly.
        const QDateTime start(QDate(2031, 3, 4), QTime(5, 6), Qt::UTC);
        d.ui.schedule_start_date_time_edit->setDateTime(start);
        d.ui.schedule_interval_combo->setCurrentText(QStringLiteral("0 9 * * MON-FRI"));
        // Leaving the workflow template only hides the fields; coming back has to show the edited
        // interval and start date, not the defaults.
        click(d, QStringLiteral("pythonLibCheckBox"));
        QCOMPARE(shown_schedule(d), QStringList());
        click(d, QStringLiteral("airflowCheckBox"));
        QCOMPARE(shown_schedule(d), SCHEDULE_WIDGETS);
        QCOMPARE(d.get_selected_schedule_interval(), std::optional<QString>(QStringLiteral("0 9 * * MON-FRI")));
        QCOMPARE(d.get_selected_schedule_start_date_ts(), double(start.toSecsSinceEpoch()));
        // An engine click touches no schedule field.
        click(d, QStringLiteral("sparkPushButton"));
        QCOMPARE(shown_schedule(d), SCHEDULE_WIDGETS);
    }

    void interval_entries_and_hint()
    {
        CodeExportDialog d(nullptr, QStringLiteral("x"));
        QComboBox *combo = d.ui.schedule_interval_combo;
        const QStringList seven{CodeExportDialog::SCHEDULE_HINT, "@once", "@hourly", "@daily", "@weekly", "@monthly", "@yearly"};
        QCOMPARE(items_of(combo), seven);
        QCOMPARE(combo->currentIndex(), 0);
        QCOMPARE(combo->currentText(), CodeExportDialog::SCHEDULE_HINT);
        QVERIFY(!d.get_selected_schedule_interval()); // the prompt is no interval
        // A second call refills the list instead of appending to it, so there are still seven
        // entries and not fourteen. The loop below relies on this call to bring the prompt back.
        d._initialize_schedule_interval_combo();
        QCOMPARE(items_of(combo), seven);

        // Each list signal clears the prompt while it is current, and nothing else.
        const std::function<void()> signals_of_the_list[] = {
            [&] { Q_EMIT combo->highlighted(2); }, [&] { Q_EMIT combo->activated(0); },
            [&] { Q_EMIT combo->textActivated(QStringLiteral("@once")); },
            [&] { Q_EMIT combo->textHighlighted(QStringLiteral("@daily")); }};
        // The prompt is restored before each signal, so each of the four is tested from the same
        // start. Afterwards the edit text is empty while the index stays 0, and the getter treats
        // empty text as no interval.
        for (const auto &emit_one : signals_of_the_list) {
            d._initialize_schedule_interval_combo();
            emit_one();
            QCOMPARE(combo->currentText(), QString());
            QCOMPARE(combo->currentIndex(), 0);
            QVERIFY(!d.get_selected_schedule_interval());
        }
        // Picked from the open list: the preset stays whatever is highlighted later.
        d._initialize_schedule_interval_combo();
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // The default template keeps the combo hidden, and a popup needs a visible one, so it is
        // shown directly without picking the workflow template.
        combo->setVisible(true);
        combo->showPopup();
        // Moving down in the open list highlights an entry, which is the first sign that the user
        // is choosing, and the prompt disappears at that point.
        QTest::keyClick(combo->view(), Qt::Key_Down);
        QCOMPARE(combo->currentText(), QString());
        combo->hidePopup();
        // Index 4 is "@weekly", counting the prompt as 0. The highlight that follows must leave it
        // alone, since clearing applies only while the prompt is the current text.
        combo->setCurrentIndex(4);
        Q_EMIT combo->highlighted(1);
        QCOMPARE(d.get_selected_schedule_interval(), std::optional<QString>(QStringLiteral("@weekly")));
        // Typed text is handed on as typed, blanks and case kept.
        combo->setCurrentText(QStringLiteral(" @Daily "));
        QCOMPARE(d.get_selected_schedule_interval(), std::optional<QString>(QStringLiteral(" @Daily ")));
    }

    // Each row gives the template, what to put in the interval field, whether OK closes the
    // dialog, and what the getter returns in either case.
    void ok_check_data()
    {
        QTest::addColumn<QString>("template_box");
        QTest::addColumn<QString>("interval"); // "<hint>": untouched; "<preset N>": list entry N
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<std::optional<QString>>("answer");
        using O = std::optional<QString>;
        for (const char *t : {"jupyterCheckBox", "pythonLibCheckBox"}) {
            const QByteArray n(t);
            QTest::newRow((n + " untouched hint").constData()) << t << "<hint>" << true << O();
            // The interval is checked only for the workflow template. With the others the same
            // text is accepted, and the getter still returns it.
            QTest::newRow((n + " invalid cron").constData()) << t << "0 0 ? * *" << true << O("0 0 ? * *");
        }
        const QString w = QStringLiteral("airflowCheckBox");
        QTest::newRow("workflow, untouched hint") << w << "<hint>" << true << O();
        // An emptied field counts as no schedule, the same as the untouched prompt: OK accepts it
        // and the getter returns nullopt.
        QTest::newRow("workflow, emptied field") << w << "" << true << O();
        QTest::newRow("workflow, preset") << w << "<preset 5>" << true << O("@monthly");
        QTest::newRow("workflow, typed preset") << w << "@yearly" << true << O("@yearly");
        QTest::newRow("workflow, valid cron") << w << "*/5 * * * *" << true << O("*/5 * * * *");
        // Presets match only exactly. With a leading blank or another case the text is neither a
        // preset nor a valid cron expression, so it is refused, and it is not trimmed or
        // corrected.
        QTest::newRow("workflow, preset after a blank") << w << " @daily" << false << O(" @daily");
        QTest::newRow("workflow, preset in other case") << w << "@Daily" << false << O("@Daily");
        QTest::newRow("workflow, invalid cron") << w << "0 0 ? * *" << false << O("0 0 ? * *");
    }

    void ok_check()
    {
        QFETCH(QString, template_box);
        QFETCH(QString, interval);
        QFETCH(bool, accepted);
        QFETCH(std::optional<QString>, answer);
        // Has to exist before OK is clicked: the error box is modal, and the click would not
        // return until something closed it.
        ModalBoxDriver boxes;
        CodeExportDialog d(nullptr, QStringLiteral("q3"), VMREng::DASK);
        d.show();
        click(d, template_box);
        // Turns on an option that is off by default, so that the check after a refusal can tell a
        // kept choice from a reset form.
        click(d, QStringLiteral("save_cloud_credentials_check"));
        QComboBox *combo = d.ui.schedule_interval_combo;
        // "<preset " is 8 characters long, so mid(8, 1) of "<preset 5>" is "5" and selects
        // "@monthly". Only single-digit positions work this way.
        if (interval.startsWith(QLatin1String("<preset ")))
            combo->setCurrentIndex(interval.mid(8, 1).toInt());
        else if (interval != QLatin1String("<hint>"))
            combo->setCurrentText(interval);
        const QDateTime start = d.ui.schedule_start_date_time_edit->dateTime();
        d.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        // Read before the two outcomes part, as the getter reports the field's text whether or not
        // OK accepted it.
        QCOMPARE(d.get_selected_schedule_interval(), answer);
        if (accepted) {
            QCOMPARE(boxes.count(), 0);
            QVERIFY(!d.isVisible());
            QCOMPARE(d.result(), int(QDialog::Accepted));
            return;
        }
        QCOMPARE(boxes.count(), 1);
        // The refused rows all carry a value, so the optional can be read here.
        QCOMPARE(boxes.last().text, INVALID.arg(*answer));
        QCOMPARE(boxes.last().title, QStringLiteral("Error"));
        // Open still, every choice as it was.
        QVERIFY(d.isVisible());
        QCOMPARE(ticked(d, ENGINE_BOXES), QStringList{"daskCheckBox"});
        QCOMPARE(ticked(d, TEMPLATE_BOXES), QStringList{template_box});
        QCOMPARE(combo->currentText(), *answer);
        QCOMPARE(d.ui.schedule_start_date_time_edit->dateTime(), start);
        QCOMPARE(d.ui.export_name_edit->text(), QStringLiteral("q3"));
        QVERIFY(d.ui.save_cloud_credentials_check->isChecked());
        // The refusal left the dialog open, so the test closes it itself.
        d.reject();
    }

    // The modal run: a refused interval keeps the run going; the mended one ends it accepted.
    void exec_returns_accepted_only_with_a_valid_schedule()
    {
        ModalBoxDriver boxes;
        CodeExportDialog d(nullptr, QStringLiteral("q3"));
        bool open_after_refusal = false;
        // exec() blocks, so the clicks are queued beforehand and run inside its event loop. The
        // first interval is refused and the run goes on; the second is valid and ends it.
        QTimer::singleShot(0, &d, [&] {
            click(d, QStringLiteral("airflowPushButton"));
            d.ui.schedule_interval_combo->setCurrentText(QStringLiteral("0 0 L * *"));
            d.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
            // Only recorded here and checked after exec(): a failing QVERIFY inside the lambda
            // would return from the lambda alone, and the test would carry on.
            open_after_refusal = d.isVisible();
            d.ui.schedule_interval_combo->setCurrentText(QStringLiteral("0 0 1 * *"));
            d.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        QCOMPARE(d.exec(), int(QDialog::Accepted));
        QVERIFY(open_after_refusal);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(d.get_selected_schedule_interval(), std::optional<QString>(QStringLiteral("0 0 1 * *")));
    }

    // In POSIX zone strings the number is what must be added to local time to get UTC, so the sign
    // looks reversed: EST5EDT is 5 hours behind UTC, IST-5:30 is five and a half hours ahead and
    // LINT-14 fourteen ahead.
    void start_field_data()
    {
        QTest::addColumn<QByteArray>("tz");
        QTest::newRow("UTC") << QByteArray("UTC0");
        QTest::newRow("New York") << QByteArray("EST5EDT,M3.2.0,M11.1.0");
        QTest::newRow("India") << QByteArray("IST-5:30");
        QTest::newRow("Line Islands") << QByteArray("LINT-14");
    }

    void start_field()
    {
        QFETCH(QByteArray, tz);
        // Set before the dialog is built, since its start field gets its value in the constructor.
        LocalZone zone(tz);
        // Midnight of 2024-01-02 UTC is 1704153600; ten hours add 36000 s.
        const qint64 utc_10am = 1704189600;
        if (tz != "UTC0") // the zone took effect, so the case shows something
            QVERIFY(QDateTime(QDate(2024, 1, 2), QTime(10, 0), Qt::LocalTime).toSecsSinceEpoch() != utc_10am);
        // Tomorrow at the same UTC time of day, read back as that moment.
        const QDateTime now(QDate(2030, 6, 15), QTime(23, 30, 15), Qt::UTC);
        // Fixes the present at 23:30:15 UTC on June 15, so the field has to show June 16 at the
        // same time of day. The late hour makes a slip into local time visible in the date too: in
        // the India zone that moment is already 05:00:15 on June 17.
        CodeExportDialog::utc_clock = [&] { return now; };
        CodeExportDialog d(nullptr, QStringLiteral("x"));
        const QDateTime shown = d.ui.schedule_start_date_time_edit->dateTime();
        QCOMPARE(shown.date(), QDate(2030, 6, 16));
        QCOMPARE(shown.time(), QTime(23, 30, 15));
        // One day is 86400 s. The getter returns epoch seconds as a double, hence the conversion.
        QCOMPARE(d.get_selected_schedule_start_date_ts(), double(now.toSecsSinceEpoch() + 86400));
        // A field showing 2024-01-02 10:00:00 is that UTC moment, in every zone.
        d.ui.schedule_start_date_time_edit->setDate(QDate(2024, 1, 2));
        // Date and time are set apart rather than as one QDateTime, so no time zone comes in from
        // outside and the field's own one decides which moment is meant.
        d.ui.schedule_start_date_time_edit->setTime(QTime(10, 0));
        QCOMPARE(d.get_selected_schedule_start_date_ts(), 1704189600.0);
        // The field also displays the UTC time; a conversion to local time for display only would
        // leave the getter right but show another hour.
        QVERIFY(d.ui.schedule_start_date_time_edit->text().contains(QStringLiteral("10:00")));
    }
};

// Supplies a main() with a QApplication, without which no dialog could be created.
QTEST_MAIN(TestCodeExportDialog)
#include "tst_code_export_dialog.moc"
