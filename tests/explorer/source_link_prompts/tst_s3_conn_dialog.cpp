// The S3 connection dialog: region boxes, the endpoint rule, the OK checks, the configuration
// it gives and the edit population.

#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/cloud_conf_manager.h"
#include "explorer/source_link_prompts/exp2_s3_conn_dialog.h"
#include "core/base/vmr_error.h"
#include "support/modal_box_driver.h"

#include <QtTest>

using namespace velmora;
using namespace velmoracore;

// Builds the S3 dialog over a fixed list of regions and checks what its boxes allow, what OK
// refuses and what configuration comes out. initTestCase saves two cloud configurations, reads the
// AWS regions made from them and hands these plus the local region to the app manager, so it must
// run before a dialog is built. The shared lists then serve as expected values. fill() gives a
// dialog entries that pass, and the OK and configuration cases change boxes from there.
class TestS3ConnDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void region_boxes();
    void endpoint_rule();
    void ok_checks_data();
    void ok_checks();
    void conn_conf();
    void edit_population();
    void rendered();

private:
    // Fills every box so that OK passes.
    static void fill(Exp2S3ConnDialog &d);
    // The AWS regions stand at 0 and 1 and the local one at 2, so m_regions.at(1) and m_aws.at(1)
    // are the same object.
    QList<CloudRegionPtr> m_regions;
    QList<std::shared_ptr<AWSRegion>> m_aws;
};

void TestS3ConnDialog::initTestCase() {
    CloudAppManagerFactory::create_singleton();
    CloudConfManager confs;
    // The configurations must be saved before the regions are asked for, since get_aws_regions
    // builds its answer from them: two saved, two regions expected.
    for (const auto &[user, region] : {std::pair{"alice", "us-east-1"}, std::pair{"bob", "eu-west-1"}}) {
        CloudConf c;
        c.user_name = user;
        c.account_id = QStringLiteral("123456789012");
        c.cloud_region_name = region;
        confs.add_cloud_config(c);
    }
    m_aws = CloudRegions::get_aws_regions();
    // A failure here ends the run before the first case, so the cases can use at(0) and at(1)
    // without a check.
    QCOMPARE(m_aws.size(), 2);
    for (const auto &r : m_aws)
        m_regions << r;
    m_regions << CloudRegions::get_local_region();
    CloudAppManagerFactory::get_singleton().set_region_list(m_regions);
}

void TestS3ConnDialog::cleanupTestCase() { CloudAppManagerFactory::destroy_singleton(); }

void TestS3ConnDialog::fill(Exp2S3ConnDialog &d) {
    d.ui->conn_name_line_edit->setText("n");
    d.ui->aws_access_key_edit->setText("AK");
    d.ui->aws_secret_key_edit->setText("SK");
    // Entry 0 is the prompt, so entry 1 is the first AWS region. The cloud region is not set here
    // because the dialog opens with one already chosen.
    d.ui->aws_region_combo->setCurrentIndex(1);
    d.ui->bucket_combo->setCurrentText("b");
}

void TestS3ConnDialog::region_boxes() {
    Exp2S3ConnDialog plain(nullptr);
    QCOMPARE(plain.ui->region_combo->count(), m_regions.size() + 1);
    QCOMPARE(plain.ui->region_combo->itemText(0), QStringLiteral("Please select"));
    QCOMPARE(plain.ui->region_combo->currentIndex(), 1);
    QCOMPARE(plain.ui->conn_name_line_edit->text(), QStringLiteral("Sample S3 Connection"));

    // The initial region is found by hash key (a different object with the same key).
    auto same_key = std::make_shared<AWSRegion>(*m_aws.at(1));
    Exp2S3ConnDialog d(nullptr, nullptr, same_key);
    // The comparison is by address: the dialog must give back the listed object, not the copy it
    // was built with.
    QCOMPARE(d.get_selected_region(), m_regions.at(1));
    d.ui->region_combo->setCurrentIndex(0);
    QVERIFY(!d.get_selected_region());

    QCOMPARE(d.ui->aws_region_combo->count(), 3);
    QCOMPARE(d.ui->aws_region_combo->itemText(0), QStringLiteral("Select region or type endpoint url"));
    QCOMPARE(d.ui->aws_region_combo->currentIndex(), 0);
    const auto &r = m_aws.at(1);
    QCOMPARE(d.ui->aws_region_combo->itemText(2), r->long_name + "  [" + r->name + "] ");
    d._set_aws_region("no-such-region");
    QCOMPARE(d.ui->aws_region_combo->currentIndex(), 0);
    d._set_aws_region(r->name);
    QCOMPARE(d._selected_aws_region()->name, r->name);
}

void TestS3ConnDialog::endpoint_rule() {
    Exp2S3ConnDialog d(nullptr);
    d.ui->aws_region_combo->setCurrentIndex(2);
    QVERIFY(d.ui->aws_region_combo->isEnabled());
    // One blank is already enough to lock the region box, because this rule looks at the raw text.
    // The OK check treats blanks as no endpoint.
    d.ui->endpoint_url_line_edit->setText(" ");
    QVERIFY(!d.ui->aws_region_combo->isEnabled());
    d.ui->endpoint_url_line_edit->clear();
    QVERIFY(d.ui->aws_region_combo->isEnabled());
    // Locking does not clear the choice, so it is back in force once the endpoint is removed.
    QCOMPARE(d.ui->aws_region_combo->currentIndex(), 2);
}

void TestS3ConnDialog::ok_checks_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");
    // An empty box name matches no branch in ok_checks, so the entries from fill go through
    // unchanged; an empty message means that OK must accept.
    QTest::newRow("all given") << "" << "" << "";
    QTest::newRow("no cloud region") << "region" << "" << "Please select a cloud region";
    QTest::newRow("name blank") << "name" << "   " << "You must enter connection name";
    QTest::newRow("key empty") << "key" << "" << "You must enter Access key ID";
    QTest::newRow("secret blank") << "secret" << " " << "You must enter Secret access key";
    QTest::newRow("no aws region, no endpoint") << "aws_region" << "" << "You must select AWS Region or type Endpoint URL";
    QTest::newRow("endpoint blank") << "endpoint_only" << "  " << "You must select AWS Region or type Endpoint URL";
    // This row and the next keep the AWS region from fill, so the refusal comes from the endpoint
    // itself. A bare scheme with no host gets the same message as a wrong scheme.
    QTest::newRow("endpoint not http") << "endpoint" << "ftp://minio:9000" << "Endpoint Url must start with http:// or https://";
    QTest::newRow("endpoint no host") << "endpoint" << "http://" << "Endpoint Url must start with http:// or https://";
    QTest::newRow("endpoint given") << "endpoint_only" << "http://minio:9000" << "";
    QTest::newRow("bucket blank") << "bucket" << "  " << "You must enter bucket name";
}

void TestS3ConnDialog::ok_checks() {
    QFETCH(QString, box);
    QFETCH(QString, value);
    QFETCH(QString, message);
    Exp2S3ConnDialog d(nullptr);
    fill(d);
    if (box == "region")
        d.ui->region_combo->setCurrentIndex(0);
    else if (box == "name")
        d.ui->conn_name_line_edit->setText(value);
    else if (box == "key")
        d.ui->aws_access_key_edit->setText(value);
    else if (box == "secret")
        d.ui->aws_secret_key_edit->setText(value);
    else if (box == "aws_region")
        d.ui->aws_region_combo->setCurrentIndex(0);
    else if (box == "endpoint")
        d.ui->endpoint_url_line_edit->setText(value);
    else if (box == "endpoint_only") {
        d.ui->aws_region_combo->setCurrentIndex(0);
        d.ui->endpoint_url_line_edit->setText(value);
    } else if (box == "bucket")
        d.ui->bucket_combo->setCurrentText(value);
    test::ModalBoxDriver driver({test::ModalAction::press(QMessageBox::Ok)});
    // The dialog must be shown first, or the later check that a refusal leaves it open would fail
    // for the wrong reason.
    d.show();
    d._on_ok();
    if (message.isEmpty()) {
        QCOMPARE(driver.count(), 0);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        return;
    }
    QCOMPARE(driver.count(), 1);
    QVERIFY2(driver.last().text.contains(message), qPrintable(driver.last().text));
    // Refused: the dialog stays open with the entries.
    QVERIFY(d.isVisible());
    // In the key row the refused entry is the empty text itself; in the others the box still holds
    // what fill typed.
    QCOMPARE(d.ui->aws_access_key_edit->text(), box == "key" ? value : QStringLiteral("AK"));
}

void TestS3ConnDialog::conn_conf() {
    Exp2S3ConnDialog d(nullptr);
    fill(d);
    d.ui->aws_access_key_edit->setText(" AK ");
    d.ui->bucket_combo->setCurrentText(" b ");
    // A prefix without a closing slash gets one: finance becomes finance/. Further down a/ stays
    // a/, so the slash is not doubled.
    d.ui->default_prefix_line_edit->setText("finance");
    auto c = std::dynamic_pointer_cast<S3ConnConf>(d.get_conn_conf());
    QVERIFY(c);
    QCOMPARE(c->aws_access_key_id, QStringLiteral("AK"));
    QCOMPARE(c->s3_bucket, QStringLiteral("b"));
    QCOMPARE(c->default_prefix, QStringLiteral("finance/"));
    QCOMPARE(c->aws_region, m_aws.at(0)->name);
    QVERIFY(c->endpoint_url.isEmpty());
    // An endpoint wins over a chosen region.
    d.ui->endpoint_url_line_edit->setText(" https://s3.local ");
    d.ui->default_prefix_line_edit->setText("a/");
    c = std::dynamic_pointer_cast<S3ConnConf>(d.get_conn_conf());
    QCOMPARE(c->endpoint_url, QStringLiteral("https://s3.local"));
    // The region box still holds entry 1, but the result carries only the endpoint.
    QVERIFY(c->aws_region.isEmpty());
    QCOMPARE(c->default_prefix, QStringLiteral("a/"));
    // An empty path box gives no value at all, not an empty string.
    QVERIFY(!d.get_tree_path());
    d.ui->conn_tree_path_line_edit->setText("Finance/Sales");
    QCOMPARE(d.get_tree_path(), std::optional<QString>("Finance/Sales"));
}

void TestS3ConnDialog::edit_population() {
    auto conf = std::make_shared<S3ConnConf>("data/");
    conf->aws_access_key_id = "AK";
    conf->aws_secret_access_key = "SK";
    conf->s3_bucket = "bkt";
    conf->endpoint_url = "http://minio:9000";
    // Endpoint and region are both set, a pair get_conn_conf would not give. This shows that the
    // saved region is still selected while the endpoint locks its box.
    conf->aws_region = m_aws.at(1)->name;
    auto conn = std::make_shared<DefinedConnection>();
    conn->name = "saved";
    conn->tree_path = "A/B";
    conn->region = m_regions.at(1);
    conn->conn_conf = conf;
    conn->can_write = false;
    Exp2S3ConnDialog d(nullptr, conn);
    QVERIFY(d.edit_mode);
    QCOMPARE(d.get_selected_region(), m_regions.at(1));
    QVERIFY(!d.ui->region_combo->isEnabled());
    QCOMPARE(d.get_conn_name(), QStringLiteral("saved"));
    QCOMPARE(d.get_tree_path(), std::optional<QString>("A/B"));
    QVERIFY(d.ui->readonly_check->isChecked());
    QCOMPARE(d.ui->aws_secret_key_edit->echoMode(), QLineEdit::Password);
    QCOMPARE(d.ui->bucket_combo->currentText(), QStringLiteral("bkt"));
    QVERIFY(!d.ui->aws_region_combo->isEnabled());
    QCOMPARE(d._selected_aws_region()->name, m_aws.at(1)->name);
    auto back = std::dynamic_pointer_cast<S3ConnConf>(d.get_conn_conf());
    QCOMPARE(back->endpoint_url, conf->endpoint_url);
    QCOMPARE(back->default_prefix, QStringLiteral("data/"));

    conn->can_write = true;
    Exp2S3ConnDialog writable(nullptr, conn);
    QVERIFY(!writable.ui->readonly_check->isChecked());

    // A configuration of another type is refused in the constructor, so no half-filled dialog
    // comes into being.
    conn->conn_conf = std::make_shared<RelationalConnConf>();
    QVERIFY_THROWS_EXCEPTION(InternalError, Exp2S3ConnDialog bad(nullptr, conn));
}

void TestS3ConnDialog::rendered() {
    Exp2S3ConnDialog d(nullptr);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // Every label fits its text.
    for (QLabel *l : d.findChildren<QLabel *>())
        if (!l->text().isEmpty())
            QVERIFY2(l->width() >= l->fontMetrics().horizontalAdvance(l->text()), qPrintable(l->text()));
    if (const QByteArray out = qgetenv("VELMORA_GRAB_DIR"); !out.isEmpty())
        d.grab().save(QString::fromUtf8(out) + "/s3_conn_dialog.png");
}

// The macro supplies main with an application object, and the moc include below is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestS3ConnDialog)
#include "tst_s3_conn_dialog.moc"
