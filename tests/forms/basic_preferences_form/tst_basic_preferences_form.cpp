// The General settings page layout as generated from its Designer file: its table, the
// traffic row, the focus order, and that it translates and connects nothing.
#include "forms/basic_preferences_form/basic_preferences_form.h"
#include "support/form_probe.h"

#include <QTest>

using namespace velmora::test;

namespace {

// Short names for the policy pairs in the table, horizontal first. Pol{P, F} lets
// log_traffic_label_2 grow in width but not in height.
constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
// These names appear both as a row's own name and as the parent or item of other rows, so one
// constant keeps the references in step.
const QString ROOT = QStringLiteral("SettingsGeneralWidget");
const QString CONFIRM = QStringLiteral("confirmation_settings_group_box");
const QString LOGGING = QStringLiteral("general_logging_group_box");
const QString TRAFFIC = QStringLiteral("verbose_logging_log_websocket_traffic_kb_edit");

// One row for each widget or layout expected on the page. Designated initialisers must follow the
// order in which FormRow declares its fields, so a field added to a row has to go in its proper
// place.
QList<FormRow> table()
{
    // The nested log_traffic_hl has the outer layout as its parent, yet the widgets in it belong
    // to the group box, because a layout never owns widgets as children.
    return {
        {.name = ROOT, .cls = "QWidget", .parent = "", .text = "", .size = QSize(350, 204), .policy = Pol{P, F}},
        {.name = "settings_general_vl", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1),
         .items = {CONFIRM, LOGGING}},
        {.name = CONFIRM, .cls = "QGroupBox", .parent = ROOT, .text = "Confirmation Settings", .policy = Pol{P, F}},
        {.name = "confirmation_settings_group_box_vl", .cls = "QVBoxLayout", .parent = CONFIRM,
         .margins = QMargins(-1, -1, -1, -1), .items = {"warn_for_unsaved_checkbox"}},
        {.name = "warn_for_unsaved_checkbox", .cls = "QCheckBox", .parent = CONFIRM,
         .text = "Warn for unsaved files while closing the app", .checked = false},
        {.name = LOGGING, .cls = "QGroupBox", .parent = ROOT, .text = "Advanced logging", .policy = Pol{P, F}},
        {.name = "general_logging_vl", .cls = "QVBoxLayout", .parent = LOGGING, .margins = QMargins(-1, -1, -1, -1),
         .items = {"debug_mode_check_box", "verbose_logging_threading_check_box", "verbose_logging_networking_check_box",
                   "log_traffic_hl"}},
        {.name = "debug_mode_check_box", .cls = "QCheckBox", .parent = LOGGING, .text = "Log debug (detailed) level",
         .checked = false},
        {.name = "verbose_logging_threading_check_box", .cls = "QCheckBox", .parent = LOGGING,
         .text = "Threading verbose (very detailed) logging", .checked = false},
        {.name = "verbose_logging_networking_check_box", .cls = "QCheckBox", .parent = LOGGING,
         .text = "Networking verbose logging", .checked = false},
        {.name = "log_traffic_hl", .cls = "QHBoxLayout", .parent = "general_logging_vl",
         .margins = QMargins(-1, -1, -1, -1), .items = {"log_traffic_label", TRAFFIC, "log_traffic_label_2"}},
        {.name = "log_traffic_label", .cls = "QLabel", .parent = LOGGING, .text = "Log top", .policy = Pol{F, F}},
        {.name = TRAFFIC, .cls = "QLineEdit", .parent = LOGGING, .text = "0", .max = QSize(50, 16777215),
         .policy = Pol{F, F}, .more = [](QObject *o) {
             // The cast isn't checked at run time; it relies on this row's cls being QLineEdit. An
             // empty string means that the edit is as expected.
             auto *e = static_cast<QLineEdit *>(o);
             return e->inputMask().isEmpty() && !e->validator() ? QString() : QStringLiteral("restricts its input");
         }},
        {.name = "log_traffic_label_2", .cls = "QLabel", .parent = LOGGING, .text = "Kbyte of web socket trafic",
         .policy = Pol{P, F}},
    };
}

} // namespace

class TestBasicPreferencesForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void table_of_the_page()
    {
        QWidget page;
        Ui_BasicPreferencesForm ui;
        ui.setupUi(&page);
        // The differences are collected and joined by line breaks, so one failing run lists them
        // all.
        const QStringList diff = check_form(&page, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
    }

    void translates_and_connects_nothing()
    {
        check_translates_and_connects_nothing<Ui_BasicPreferencesForm, QWidget>();
    }

    void traffic_row_and_focus()
    {
        QWidget page;
        Ui_BasicPreferencesForm ui;
        ui.setupUi(&page);
        // Much wider than the form's own 350 pixels, so there is spare width to hand out in the
        // traffic row.
        page.resize(900, 204);
        page.show();
        // The widths below are settled only once the page has been shown and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The cursor stands after the initial "0", so the letter is appended, and it is accepted
        // because no mask or validator is set.
        QTest::keyClicks(ui.verbose_logging_log_websocket_traffic_kb_edit, QStringLiteral("x"));
        QCOMPARE(ui.verbose_logging_log_websocket_traffic_kb_edit->text(), QStringLiteral("0x"));
        QVERIFY(ui.verbose_logging_log_websocket_traffic_kb_edit->width() <= 50);
        QCOMPARE(ui.log_traffic_label->width(), ui.log_traffic_label->sizeHint().width());
        // Of the row's three widgets only this one may grow, so it gets the width that the fixed
        // label and the 50 pixel edit leave over.
        QVERIFY(ui.log_traffic_label_2->width() > ui.log_traffic_label_2->sizeHint().width());
        QCOMPARE(focus_chain(&page),
                 QStringList({"warn_for_unsaved_checkbox", "debug_mode_check_box", "verbose_logging_threading_check_box",
                              "verbose_logging_networking_check_box", "verbose_logging_log_websocket_traffic_kb_edit"}));
    }
};

QTEST_MAIN(TestBasicPreferencesForm)
#include "tst_basic_preferences_form.moc"
