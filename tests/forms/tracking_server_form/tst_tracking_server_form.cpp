// The MLflow settings page layout as generated from its Designer file: its table, the grid
// rows, the focus order, and that it translates and connects nothing.
#include "forms/tracking_server_form/tracking_server_form.h"
#include "support/form_probe.h"

#include <QTest>

using namespace velmora::test;

namespace {

constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
const QString ROOT = QStringLiteral("SettingsMlflowConfWidget");
const QString HEAD = QStringLiteral("mlflow_header_widget");
const QString GROUP = QStringLiteral("mlflow_group_box");
const QString GL = QStringLiteral("gridLayout");

QList<FormRow> table()
{
    return {
        {.name = ROOT, .cls = "QWidget", .parent = "", .text = "", .size = QSize(578, 326)},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1),
         .items = {HEAD, GROUP}},
        {.name = HEAD, .cls = "QWidget", .parent = ROOT, .policy = Pol{P, F}},
        {.name = "license_header_hl_2", .cls = "QHBoxLayout", .parent = HEAD, .margins = QMargins(0, 5, 0, 5),
         .items = {"mlflow_img_label", "spacer 5x20 Fixed/Minimum", "mlflow_header_label"}},
        {.name = "mlflow_img_label", .cls = "QLabel", .parent = HEAD, .text = "", .min = QSize(32, 32),
         .max = QSize(32, 32), .policy = Pol{F, F}, .pixmap = ":/rc/img/toolbar/mlflow.png"},
        {.name = "mlflow_header_label", .cls = "QLabel", .parent = HEAD,
         .text = "Shared Mlflow settings for AWS and local container ", .policy = Pol{P, F}, .bold = true,
         .wrap = false},
        {.name = GROUP, .cls = "QGroupBox", .parent = ROOT, .text = ""},
        {.name = GL, .cls = "QGridLayout", .parent = GROUP, .margins = QMargins(-1, -1, -1, -1)},
        {.name = "mlflow_note_label", .cls = "QLabel", .parent = GROUP, .cell = Cell{GL, 3, 0, 1, 2},
         .align = Qt::AlignTop,
         .text = "Notes: \n- Please use this section if you would like to share AI/ML experiments and models between "
                 "users over Mlflow. Each Cloud Worker comes with preconfigured Mlflow and single user scenarios will "
                 "not need a central model database and artifact store.\n- Artifact Uri cannot be changed after the "
                 "Mlflow DB is initialized. If you need to store artifacts in a different location, you will have to "
                 "manually update or set up a new database.",
         .policy = Pol{P, P}, .wrap = true},
        {.name = "db_connection_str_label", .cls = "QLabel", .parent = GROUP, .cell = Cell{GL, 1, 0},
         .text = "Mlflow DB Connection String:"},
        {.name = "s3_uri_line_edit", .cls = "QLineEdit", .parent = GROUP, .cell = Cell{GL, 2, 1}, .text = "",
         .placeholder = "e.g. s3://my-mlflow-bucket/artifacts"},
        {.name = "db_connection_str_line_edit", .cls = "QLineEdit", .parent = GROUP, .cell = Cell{GL, 1, 1}, .text = "",
         .placeholder = "e.g. postgresql://mlflow_user:password@db.example.com:5432/mlflow"},
        {.name = "s3_uri_label", .cls = "QLabel", .parent = GROUP, .cell = Cell{GL, 2, 0}, .text = "Artifact Store Uri:"},
    };
}

} // namespace

class TestTrackingServerForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_page()
    {
        QWidget page;
        Ui_TrackingServerForm ui;
        ui.setupUi(&page);
        const QStringList diff = check_form(&page, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        for (int col = 0; col < 2; ++col)
            QVERIFY(!ui.gridLayout->itemAtPosition(0, col));
    }

    void translates_and_connects_nothing()
    {
        check_translates_and_connects_nothing<Ui_TrackingServerForm, QWidget>();
    }

    void shown_page()
    {
        QWidget page;
        Ui_TrackingServerForm ui;
        ui.setupUi(&page);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(focus_chain(&page), QStringList({"s3_uri_line_edit", "db_connection_str_line_edit"}));
        QVERIFY(ui.db_connection_str_line_edit->y() < ui.s3_uri_line_edit->y());
        QVERIFY(ui.s3_uri_line_edit->y() < ui.mlflow_note_label->y());
        QCOMPARE(ui.mlflow_img_label->size(), QSize(32, 32));
    }
};

QTEST_MAIN(TestTrackingServerForm)
#include "tst_tracking_server_form.moc"
