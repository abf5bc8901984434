// The Cloud Worker configuration layout as generated from its Designer file: its table, the
// details boxes' order on screen, the picture limits and the keyboard behaviour of its buttons.
#include "forms/machine_profile_form/machine_profile_form.h"
#include "support/form_probe.h"

#include <QTest>

using namespace velmora::test;

namespace {

constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
constexpr auto E = QSizePolicy::Expanding;
const QString ROOT = QStringLiteral("CloudWorkerConfigDialogBase");
const QString TITLE = QStringLiteral(
    "View and edit the Cloud Worker configuration that powers your worksheet. Change sampling settings or load a "
    "different data source. Move to an entirely new Cloud Worker if you need more capacity.");

// The members caption and value hold the object names of the two labels in a row; the wording on
// screen is in text.
struct Row {
    QString caption, text, value;
};

// Turns each entry into two expected labels at grid row i: the caption in column 0 and an empty
// value label in column 1. The second capacity entry gives label_17 with "GPU" at (1, 0) and
// gpu_value_label at (1, 1). The index is the row, so entries must stand in their order on screen.
QList<FormRow> box_rows(const QString &box, const QString &layout, const QList<Row> &rows)
{
    QList<FormRow> out;
    for (int i = 0; i < rows.size(); ++i) {
        out << FormRow{.name = rows[i].caption, .cls = "QLabel", .parent = box, .cell = Cell{layout, i, 0}, .text = rows[i].text};
        out << FormRow{.name = rows[i].value, .cls = "QLabel", .parent = box, .cell = Cell{layout, i, 1}, .text = ""};
    }
    return out;
}

// Builds the expected dialog in stages, because the label pairs of the three details boxes come
// from box_rows and are appended between the hand-written rows. A box's place on screen is given
// by its cell in gridLayout_2, not by its place in this list: capacity is written first but sits
// in column 1, right of instance in column 0.
QList<FormRow> table()
{
    const QString ds = "data_source_group_box", ss = "sampling_settings_groupbox", cw = "cloud_node_settings_group_box";
    const QString fr = "cloud_node_details_frame", cap = "capacity_details_group_box", inst = "instance_details_group_box",
                  proc = "worker_details_group_box";
    QList<FormRow> rows = {
        {.name = ROOT, .cls = "QDialog", .parent = "", .text = "Cloud Worker Configuration", .size = QSize(483, 614)},
        {.name = "verticalLayout_2", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1),
         .items = {"title_h_layout", "main_group_v_layout", "node_details_button", fr, "spacer 1x1 Minimum/Expanding",
                   "buttons_h_layout"}},
        {.name = "title_h_layout", .cls = "QHBoxLayout", .parent = "verticalLayout_2",
         .items = {"header_img_label", "spacer 10x10 Fixed/Minimum", "title_label"}},
        {.name = "header_img_label", .cls = "QLabel", .parent = ROOT, .text = "header_img", .max = QSize(50, 50),
         .policy = Pol{F, F}},
        {.name = "title_label", .cls = "QLabel", .parent = ROOT, .text = TITLE, .wrap = true},
        {.name = "main_group_v_layout", .cls = "QVBoxLayout", .parent = "verticalLayout_2", .margins = QMargins(-1, -1, -1, 10),
         .items = {ds, ss, cw}},
        {.name = ds, .cls = "QGroupBox", .parent = ROOT, .text = "Data Source", .policy = Pol{E, F}},
        {.name = "verticalLayout_5", .cls = "QVBoxLayout", .parent = ds, .items = {"horizontalLayout"}},
        {.name = "horizontalLayout", .cls = "QHBoxLayout", .parent = "verticalLayout_5",
         .items = {"conn_img_label", "data_source_label", "data_source_tool_button"}},
        {.name = "conn_img_label", .cls = "QLabel", .parent = ds, .text = "conn_img", .max = QSize(32, 32), .policy = Pol{F, F}},
        {.name = "data_source_label", .cls = "QLabel", .parent = ds, .text = "Select data source..."},
        {.name = "data_source_tool_button", .cls = "QToolButton", .parent = ds, .text = "..."},
        {.name = ss, .cls = "QGroupBox", .parent = ROOT, .text = "Sampling Settings", .policy = Pol{E, E}},
        {.name = "sampling_settings_vertical_layout", .cls = "QVBoxLayout", .parent = ss,
         .more = [](QObject *o) { return static_cast<QLayout *>(o)->count() ? QStringLiteral("not empty") : QString(); }},
        {.name = cw, .cls = "QGroupBox", .parent = ROOT, .text = "Cloud Worker", .policy = Pol{E, F}},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = cw, .items = {"cloud_nodes_combo", "selected_node_status_label"}},
        {.name = "cloud_nodes_combo", .cls = "QComboBox", .parent = cw,
         .more = [](QObject *o) { return static_cast<QComboBox *>(o)->count() ? QStringLiteral("has items") : QString(); }},
        {.name = "selected_node_status_label", .cls = "QLabel", .parent = cw, .align = Qt::AlignHCenter,
         .text = "Cloud Worker status", .policy = Pol{P, F}},
        {.name = "node_details_button", .cls = "QToolButton", .parent = ROOT, .text = "Cloud Worker Details", .checked = false,
         .more = [](QObject *o) {
             // The row's unchecked state would also hold for a button that cannot be checked,
             // hence isCheckable here. The text-beside-icon style is what puts the arrow and the
             // caption side by side.
             auto *b = static_cast<QToolButton *>(o);
             return b->isCheckable() && b->styleSheet() == "border: none;" && b->arrowType() == Qt::RightArrow
                     && b->toolButtonStyle() == Qt::ToolButtonTextBesideIcon
                 ? QString()
                 : QStringLiteral("checkable, style sheet, arrow or style wrong");
         }},
        {.name = fr, .cls = "QFrame", .parent = ROOT, .policy = Pol{P, F},
         .more = [](QObject *o) {
             // With no frame drawn the widget serves as a plain container; its layout's left
             // margin of 25 indents the details boxes.
             auto *f = static_cast<QFrame *>(o);
             return f->frameShape() == QFrame::NoFrame && f->frameShadow() == QFrame::Plain ? QString() : QStringLiteral("frame style set");
         }},
        {.name = "gridLayout_2", .cls = "QGridLayout", .parent = fr, .margins = QMargins(25, 5, 0, 0)},
        {.name = cap, .cls = "QGroupBox", .parent = fr, .cell = Cell{"gridLayout_2", 0, 1}, .text = "Capacity Details"},
        {.name = "formLayout_4", .cls = "QFormLayout", .parent = cap},
    };
    rows << box_rows(cap, "formLayout_4",
                     {{"label_3", "CPU", "cpu_value_label"},
                      {"label_17", "GPU", "gpu_value_label"},
                      {"label_15", "Total Memory", "total_memory_value_label"},
                      {"label_6", "Free Memory", "free_memory_value_label"},
                      {"label_10", "Free Memory %", "free_memory_percentage_value_label"},
                      {"label_12", "Workers", "workers_value_label"}});
    rows << FormRow{.name = inst, .cls = "QGroupBox", .parent = fr, .cell = Cell{"gridLayout_2", 0, 0}, .text = "Instance Details"};
    rows << FormRow{.name = "gridLayout", .cls = "QGridLayout", .parent = inst};
    // This layout is nested in gridLayout, so its parent is that layout and not the group box. The
    // labels placed in it are still children of the box, as layouts do not own widgets, and
    // box_rows is therefore given inst as parent.
    rows << FormRow{.name = "formLayout", .cls = "QFormLayout", .parent = "gridLayout", .cell = Cell{"gridLayout", 0, 0}};
    rows << box_rows(inst, "formLayout",
                     {{"region_name_label", "Region", "region_name_value_label"},
                      {"label", "Name", "cloud_node_name_value_label"},
                      {"label_5", "Instance Id", "instance_id_value_label"},
                      {"label_7", "Instance Type", "instance_type_value_label"},
                      {"label_9", "State", "cloud_node_state_value_label"},
                      {"label_8", "Version", "node_version_value_label"}});
    rows << FormRow{.name = proc, .cls = "QGroupBox", .parent = fr, .cell = Cell{"gridLayout_2", 0, 2}, .text = "Process Details"};
    rows << FormRow{.name = "formLayout_3", .cls = "QFormLayout", .parent = proc};
    // Names and captions cross here: worker_id_value_label stands beside "Process Id",
    // process_id_value_label beside "OS pid". Go by these entries when filling the labels in,
    // since swapping the two would show the wrong number.
    rows << box_rows(proc, "formLayout_3",
                     {{"label_2", "Process Id", "worker_id_value_label"},
                      {"label_4", "OS pid", "process_id_value_label"},
                      {"label_11", "Memory Used", "worker_memory_value_label"}});
    rows << QList<FormRow>{
        {.name = "buttons_h_layout", .cls = "QHBoxLayout", .parent = "verticalLayout_2", .margins = QMargins(-1, 10, -1, -1),
         .items = {"reload_button", "replicate_button", "buttonBox"}},
        {.name = "reload_button", .cls = "QPushButton", .parent = ROOT, .text = "Reload",
         .tip = "Get fresh data from Cloud Worker using sampling settings", .icon = ":/rc/img/toolbar/refresh.png",
         .more = [](QObject *o) { return static_cast<QPushButton *>(o)->autoDefault() ? QStringLiteral("auto-default") : QString(); }},
        {.name = "replicate_button", .cls = "QPushButton", .parent = ROOT, .text = "Replicate",
         .icon = ":/rc/img/toolbar/replicate.png"},
        {.name = "buttonBox", .cls = "QDialogButtonBox", .parent = ROOT,
         .more = [](QObject *o) {
             auto *b = static_cast<QDialogButtonBox *>(o);
             // Equality, not a test for two flags, so an additional standard button fails the
             // check too.
             return b->standardButtons() == (QDialogButtonBox::Ok | QDialogButtonBox::Cancel) && b->orientation() == Qt::Horizontal
                 ? QString()
                 : QStringLiteral("buttons or orientation wrong");
         }},
    };
    return rows;
}

} // namespace

// Compares the dialog at rest first, then checks that translation leaves it alone, and last shows
// it to test geometry and keys. Each test has the dialog as a local, so the pixmaps and handlers
// added in shown_form do not reach the others.
class TestMachineProfileForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_form()
    {
        QDialog d;
        Ui_CloudWorkerConfigDialogBase ui;
        ui.setupUi(&d);
        const QStringList diff = check_form(&d, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
    }

    void translates_and_connects_nothing()
    {
        // Installed before setupUi, so that a text lookup made while the dialog is built is
        // recorded as well as one made by the later retranslateUi call.
        RecordingTranslator tr;
        QCoreApplication::installTranslator(&tr);
        QDialog d;
        Ui_CloudWorkerConfigDialogBase ui;
        ui.setupUi(&d);
        const QStringList before = form_snapshot(&d);
        ui.retranslateUi(&d);
        QCoreApplication::removeTranslator(&tr);
        QCOMPARE(tr.asked, QStringList());
        QCOMPARE(form_snapshot(&d), before);
        // No connection is expected, so OK and Cancel need wiring by whoever uses the form.
        QCOMPARE(form_connections(&d), QStringList());
    }

    // On screen: Instance, Capacity, Process from left to right; pictures kept within their
    // labels' limits; Tab in creation order; Enter presses Replicate but never Reload.
    void shown_form()
    {
        QDialog d;
        Ui_CloudWorkerConfigDialogBase ui;
        ui.setupUi(&d);
        // Both pictures exceed their labels' maximum, 200x100 against 50x50 and 64x64 against
        // 32x32. With small ones the size checks below could pass even if the limits were missing.
        // They are set before show, so the first layout already reckons with them.
        ui.header_img_label->setPixmap(QPixmap(200, 100));
        ui.conn_img_label->setPixmap(QPixmap(64, 64));
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // The three boxes are children of the same frame, so their x() values share an origin.
        QVERIFY(ui.instance_details_group_box->x() < ui.capacity_details_group_box->x());
        QVERIFY(ui.capacity_details_group_box->x() < ui.worker_details_group_box->x());
        QVERIFY(ui.header_img_label->width() <= 50 && ui.header_img_label->height() <= 50);
        QVERIFY(ui.conn_img_label->width() <= 32 && ui.conn_img_label->height() <= 32);
        // The comparison ends after five names; the rest of the chain belongs to the button box,
        // whose button order depends on the platform.
        QCOMPARE(focus_chain(&d).mid(0, 5), QStringList({"data_source_tool_button", "cloud_nodes_combo", "node_details_button",
                                                         "reload_button", "replicate_button"}));

        int reloads = 0, replicas = 0;
        connect(ui.reload_button, &QPushButton::clicked, [&]() { ++reloads; });
        connect(ui.replicate_button, &QPushButton::clicked, [&]() { ++replicas; });
        ui.replicate_button->setFocus();
        // Return presses a push button that has autoDefault, which buttons in a dialog have unless
        // it is switched off. Replicate keeps it, and one key press must give exactly one click.
        QTest::keyClick(ui.replicate_button, Qt::Key_Return);
        QCOMPARE(replicas, 1);
        ui.reload_button->setFocus();
        // Reload has autoDefault off, so it ignores Return and the key goes up to the dialog,
        // which may press its default button. The replica count staying at 1 shows that Replicate
        // did not remain that default after losing focus.
        QTest::keyClick(ui.reload_button, Qt::Key_Return);
        QCOMPARE(reloads, 0);
        QCOMPARE(replicas, 1);
    }
};

QTEST_MAIN(TestMachineProfileForm)
#include "tst_machine_profile_form.moc"
