// The Network settings page layout as generated from its Designer file: its table, the tab
// order, the width caps of the proxy fields, and that it translates and connects nothing.
#include "forms/proxy_form/proxy_form.h"
#include "support/form_probe.h"

#include <QTest>

using namespace velmora::test;

namespace {

constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
const QString ROOT = QStringLiteral("SettingsNetworkWidget");
const QString PROXY = QStringLiteral("proxy_group_box");
const QString VPC = QStringLiteral("groupBox");
constexpr int BIG = 16777215;

FormRow label(const QString &group, const QString &layout, const QString &name, int row, const QString &text,
              int span = 1)
{
    return {.name = name, .cls = "QLabel", .parent = group, .cell = Cell{layout, row, 0, 1, span}, .text = text};
}

FormRow edit(const QString &group, const QString &layout, const QString &name, int row, const QString &placeholder,
             int max_width = BIG, QLineEdit::EchoMode echo = QLineEdit::Normal)
{
    return {.name = name, .cls = "QLineEdit", .parent = group, .cell = Cell{layout, row, 1}, .text = "",
            .placeholder = placeholder, .max = QSize(max_width, BIG), .echo = echo,
            .more = [](QObject *o) {
                return static_cast<QLineEdit *>(o)->inputMask().isEmpty() ? QString() : QStringLiteral("has a mask");
            }};
}

QList<FormRow> table()
{
    const auto pw = QLineEdit::Password;
    const QString opt = QStringLiteral("(Optional)"), gl = QStringLiteral("proxy_gl"), vl = QStringLiteral("vpc_gl");
    return {
        {.name = ROOT, .cls = "QWidget", .parent = "", .text = "", .size = QSize(536, 463)},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1),
         .spacing = 12,
         .items = {"network_header_widget", "bypass_ssl_verification", "spacer 10x10 Minimum/Fixed", PROXY, VPC}},
        {.name = "network_header_widget", .cls = "QWidget", .parent = ROOT, .policy = Pol{P, F}},
        {.name = "license_header_hl_2", .cls = "QHBoxLayout", .parent = "network_header_widget",
         .margins = QMargins(0, 5, 0, 5),
         .items = {"network_img_label", "spacer 5x20 Fixed/Minimum", "network_header_label"}},
        {.name = "network_img_label", .cls = "QLabel", .parent = "network_header_widget", .align = Qt::AlignTop,
         .text = "", .min = QSize(32, 32), .max = QSize(32, 32), .policy = Pol{F, F},
         .pixmap = ":/rc/img/other/network.png"},
        {.name = "network_header_label", .cls = "QLabel", .parent = "network_header_widget",
         .text = "Advanced network security settings", .policy = Pol{P, F}, .bold = true, .wrap = false},
        {.name = "bypass_ssl_verification", .cls = "QCheckBox", .parent = ROOT,
         .text = "Bypass SSL verfification (Enables using self-signed SSL certificates)", .checked = false},
        {.name = PROXY, .cls = "QGroupBox", .parent = ROOT, .text = "Network Proxy (Optional)"},
        {.name = gl, .cls = "QGridLayout", .parent = PROXY, .margins = QMargins(-1, -1, -1, -1)},
        edit(PROXY, gl, "proxy_password_edit", 3, opt, 200, pw),
        edit(PROXY, gl, "proxy_user_edit", 2, opt, 200),
        label(PROXY, gl, "proxy_custom_ssh_label", 5, "Custom SSH:"),
        label(PROXY, gl, "proxy_password_repeat_label", 4, "Password again:"),
        label(PROXY, gl, "proxy_host_label", 0, "Proxy Host:"),
        edit(PROXY, gl, "proxy_port_edit", 1, "e.g. 8080", 120),
        edit(PROXY, gl, "proxy_custom_ssh_edit", 5, "(Optional) Customized ssh proxy. e.g. -o \"ProxyCommand=nc  ..."),
        label(PROXY, gl, "proxy_user_label", 2, "User Name:"),
        label(PROXY, gl, "proxy_port_label", 1, "Proxy Port:"),
        edit(PROXY, gl, "proxy_host_edit", 0, "e.g. proxy.example.com or 192.0.2.10"),
        edit(PROXY, gl, "proxy_password_repeat_edit", 4, opt, 200, pw),
        label(PROXY, gl, "proxy_password_label", 3, "Password:"),
        {.name = VPC, .cls = "QGroupBox", .parent = ROOT, .text = "AWS VPC - Virtual Private Cloud (Optional)"},
        {.name = vl, .cls = "QGridLayout", .parent = VPC, .margins = QMargins(-1, -1, -1, -1)},
        label(VPC, vl, "aws_vpc_note_label", 2,
              "Note: If you leave these VPC settings empty, the default VPC is used for AWS MP", 2),
        label(VPC, vl, "aws_subnet_label", 1, "Custom Subnet:"),
        label(VPC, vl, "aws_vpc_label", 0, "Custom VPC:"),
        edit(VPC, vl, "aws_subnet_edit", 1, "e.g. subnet-01abc123abc123abc"),
        edit(VPC, vl, "aws_vpc_edit", 0, "e.g. vpc-01abc123abc123zbc123"),
    };
}

} // namespace

class TestProxyForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_page()
    {
        QWidget page;
        Ui_ProxyForm ui;
        ui.setupUi(&page);
        const QStringList diff = check_form(&page, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        QCOMPARE(ui.proxy_custom_ssh_edit->placeholderText().size(), 62);
    }

    void translates_and_connects_nothing()
    {
        check_translates_and_connects_nothing<Ui_ProxyForm, QWidget>();
    }

    void tab_order_and_widths()
    {
        QWidget page;
        Ui_ProxyForm ui;
        ui.setupUi(&page);
        page.resize(1400, 463);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(focus_chain(&page),
                 QStringList({"bypass_ssl_verification", "aws_vpc_edit", "aws_subnet_edit", "proxy_host_edit",
                              "proxy_port_edit", "proxy_user_edit", "proxy_password_edit", "proxy_password_repeat_edit",
                              "proxy_custom_ssh_edit"}));
        QCOMPARE(ui.proxy_port_edit->width(), 120);
        for (QLineEdit *e : {ui.proxy_user_edit, ui.proxy_password_edit, ui.proxy_password_repeat_edit})
            QCOMPARE(e->width(), 200);
        QVERIFY(ui.proxy_host_edit->width() > 1000);
        QCOMPARE(ui.proxy_custom_ssh_edit->width(), ui.proxy_host_edit->width());
        // Rows show top to bottom although their cells were filled out of order.
        QVERIFY(ui.proxy_host_edit->y() < ui.proxy_port_edit->y());
        QVERIFY(ui.proxy_password_repeat_edit->y() < ui.proxy_custom_ssh_edit->y());
        QVERIFY(ui.aws_vpc_edit->y() < ui.aws_subnet_edit->y());
        QVERIFY(ui.aws_subnet_edit->y() < ui.aws_vpc_note_label->y());
    }
};

QTEST_MAIN(TestProxyForm)
#include "tst_proxy_form.moc"
