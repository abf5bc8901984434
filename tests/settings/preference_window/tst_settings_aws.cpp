// The AWS cloud users page and tab on a fresh HOME and a private secret service: both modes,
// the combo entries and the default mark, the details (keys shortened, the secret never
// shown), the create entry, delete and the default index, save, and adding a user through
// the add-cloud-user dialog against the scripted AWS server.
#include "cloud/account_enrolment/add_cloud_user_dialog.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/cloud/cloud_conf_manager.h"
#include "forms/account_enrolment_form/account_enrolment_form.h"
#include "settings/preference_pages/settings_aws_tab.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_aws_server.h"

#include <QApplication>
#include <QPushButton>
#include <QtTest>

using namespace velmora;
using velmoracore::CloudConf;
using velmoracore::CloudConfManager;
using velmoracore::core_conf_glbl;
using velmoratest::ScriptedAwsServer;

namespace {

// Stores a user with either a key pair or a source, never both: when a source such as profile:work
// is given, the key id is dropped and no credentials are attached. Users are listed in the order
// they were added, which is what the default index counts.
void add_user(const QString &user, const QString &region, const QString &key_id, const QString &source = {})
{
    CloudConf c;
    c.user_name = user;
    c.account_id = ScriptedAwsServer::ACCOUNT;
    c.cloud_region_name = region;
    c.source = source;
    c.access_key_id = source.isEmpty() ? key_id : QString();
    if (source.isEmpty())
        c.cloud_auth = std::make_shared<velmoracore::AWSCloudAuth>(velmoracore::AwsCredentials{key_id, QStringLiteral("Very/Secret+Key0"), {}});
    CloudConfManager().add_cloud_config(c);
}

// Joins the text and the data of each entry, so one comparison covers what is shown and which user
// index the entry stands for.
QStringList combo_texts(const QComboBox *combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i) + QStringLiteral(" = ") + combo->itemData(i).toString();
    return out;
}

// Runs f on the add-cloud-user dialog once it is the modal window on top.
void on_add_dialog(std::function<void(AddCloudUserDialog *)> f)
{
    // The click that opens the dialog blocks until it is closed, so this has to be set up first.
    // The timer then fires inside the dialog's event loop and looks again until the dialog is
    // there.
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, f]() {
        if (auto *d = qobject_cast<AddCloudUserDialog *>(QApplication::activeModalWidget())) {
            // Stopped before f runs, since f may start an event loop in which the timer would fire
            // again. Deletion is only deferred, because the running lambda and its copy of f
            // belong to the timer's connection.
            timer->deleteLater();
            timer->stop();
            f(d);
        }
    });
    timer->start(20);
}

} // namespace

// Users and the default index live in the global configuration, not in the page. init() empties
// them, and a case fills them in before it builds a page.
class TstSettingsAws : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    // Number of times the page reported a changed list of users through its callback.
    int m_changed = 0;

    std::unique_ptr<SettingsAWSUserWidget> page()
    {
        return std::make_unique<SettingsAWSUserWidget>(win.get(), [this]() { ++m_changed; });
    }

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        // Set before the singleton is built, because the flag takes effect during construction; no
        // account refresh starts in these cases.
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
    }

    void init()
    {
        core_conf_glbl().cloud_config_list = QStringLiteral("[]");
        core_conf_glbl().cloud__default_config_index = 0;
        m_changed = 0;
    }

    void new_user_mode_without_users()
    {
        // An index that fits no user, so that a save which wrongly wrote a row would be noticed: 4
        // has to be there afterwards.
        core_conf_glbl().cloud__default_config_index = 4;
        auto p = page();
        p->show();
        QVERIFY(p->ui->create_aws_acct_group_box->isVisibleTo(p.get()) && p->ui->new_user_group_box->isVisibleTo(p.get()));
        QVERIFY(!p->ui->existing_user_group_box->isVisibleTo(p.get()));
        QCOMPARE(p->ui->config_combobox->count(), 0);
        QVERIFY(!p->_current_selected_cloud_config && !p->cloud_user_list_changed);
        p->save();
        QCOMPARE(int(core_conf_glbl().cloud__default_config_index), 4);
    }

    // Entries, the default mark and which row is current, by stored default index.
    void entries_and_default_data()
    {
        QTest::addColumn<int>("stored_default");
        QTest::addColumn<int>("current");
        // With three users the valid indexes are 0 to 2. Both -1 and 3 fall back to row 0.
        QTest::newRow("default 2") << 2 << 2;
        QTest::newRow("default 0") << 0 << 0;
        QTest::newRow("negative") << -1 << 0;
        QTest::newRow("past the end") << 3 << 0;
    }
    void entries_and_default()
    {
        QFETCH(int, stored_default);
        QFETCH(int, current);
        add_user(QStringLiteral("alice"), QStringLiteral("us-east-1"), QStringLiteral("AKIDALICE0000000A1"));
        add_user(QStringLiteral("bob"), QStringLiteral("eu-west-1"), {}, QStringLiteral("profile:work"));
        add_user(QStringLiteral("carol"), QStringLiteral("eu-west-1"), QStringLiteral("AKIDCAROL0000000C3"));
        core_conf_glbl().cloud__default_config_index = stored_default;
        auto p = page();
        p->show();
        QStringList want;
        const QStringList users{"alice - 123456789012 - [us-east-1]", "bob - 123456789012 - [eu-west-1]",
                                "carol - 123456789012 - [eu-west-1]"};
        // The mark follows the stored index and not the current row, so for -1 and 3 no entry is
        // marked although row 0 is selected.
        for (int i = 0; i < 3; ++i)
            want << users[i] + (i == stored_default ? QStringLiteral(" - (Default)") : QString()) + QStringLiteral(" = ") + QString::number(i);
        // The create entry comes after the users and carries -1, which cannot be mistaken for a
        // user's index. Its text ends in two blanks; the third belongs to the separator.
        want << QStringLiteral(" (+) Create New   = -1");
        QCOMPARE(combo_texts(p->ui->config_combobox), want);
        QCOMPARE(p->ui->config_combobox->currentIndex(), current);
        QVERIFY(p->cloud_user_list_changed && p->ui->existing_user_group_box->isVisibleTo(p.get()) && !p->ui->new_user_group_box->isVisibleTo(p.get()));
        // The user's name is the part before the first blank, so the entry for bob gives bob.
        QCOMPARE(p->_current_selected_cloud_config->user_name, users[current].section(u' ', 0, 0));
        // Saving without touching anything stores the shown row.
        p->save();
        // Saving also repairs an index out of range: a stored 3 becomes 0, the row that was shown.
        QCOMPARE(int(core_conf_glbl().cloud__default_config_index), current);
    }

    // The detail rows: the region's names, the profile row, keys shortened, the secret never shown.
    void details_data()
    {
        QTest::addColumn<QString>("key_id");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("access_shown");
        QTest::addColumn<QString>("secret_shown");
        QTest::addColumn<bool>("profile_row");
        // A key id is shown as its first and last three characters. Seven characters are the
        // shortest case, where ABCDEFG hides just the D; with six the two ends would reveal the
        // whole key, so nothing is shown. The mask of the secret has the same length in each row
        // and says nothing about the real one.
        QTest::newRow("20 characters") << "AKIDEXAMPLE000000XYZ" << "" << "AKI...XYZ" << "*********" << false;
        QTest::newRow("7 characters") << "ABCDEFG" << "" << "ABC...EFG" << "*********" << false;
        QTest::newRow("6 characters") << "ABCDEF" << "" << "" << "*********" << false;
        // A user from a profile has no stored keys, so both key rows stay empty and the profile
        // row appears instead.
        QTest::newRow("profile") << "" << "profile:work" << "" << "" << true;
    }
    void details()
    {
        QFETCH(QString, key_id);
        QFETCH(QString, source);
        QFETCH(QString, access_shown);
        QFETCH(QString, secret_shown);
        QFETCH(bool, profile_row);
        add_user(QStringLiteral("dan"), QStringLiteral("eu-west-1"), key_id, source);
        auto p = page();
        p->show();
        const auto &ui = *p->ui;
        QCOMPARE(ui.region_value_label->text(), QStringLiteral("Europe (Ireland) [eu-west-1]"));
        QCOMPARE(ui.account_id_value_label->text(), ScriptedAwsServer::ACCOUNT);
        QCOMPARE(ui.username_value_label->text(), QStringLiteral("dan"));
        QCOMPARE(ui.access_key_value_label->text(), access_shown);
        QCOMPARE(ui.secret_key_value_label->text(), secret_shown);
        QCOMPARE(ui.profile_label->isVisibleTo(p.get()), profile_row);
        QCOMPARE(ui.profile_value_label->isVisibleTo(p.get()), profile_row);
        // The label shows the profile's name without the prefix, so profile:work reads work.
        if (profile_row)
            QCOMPARE(ui.profile_value_label->text(), QStringLiteral("work"));
        // Goes through all labels below the page, hidden ones too, looking for a piece of the
        // secret that add_user() stores.
        for (const QLabel *l : p->findChildren<QLabel *>())
            QVERIFY(!l->text().contains(QStringLiteral("Secret+Key")));
    }

    // The create entry goes back to the default row and binds it again: shown, selected and
    // deleted are the same user.
    void create_entry_rebinds_the_default()
    {
        add_user(QStringLiteral("alice"), QStringLiteral("us-east-1"), QStringLiteral("AKIDALICE0000000A1"));
        add_user(QStringLiteral("bob"), QStringLiteral("eu-west-1"), QStringLiteral("AKIDBOB00000000B22"));
        core_conf_glbl().cloud__default_config_index = 1;
        auto p = page();
        p->show();
        // Moves off the default first. Otherwise a return to the default row could not be told
        // from the row simply staying as it was.
        p->ui->config_combobox->setCurrentIndex(0);
        QCOMPARE(p->ui->username_value_label->text(), QStringLiteral("alice"));
        test::ModalBoxDriver boxes;
        // Prepared before the selection changes, because choosing the create entry opens the
        // dialog at once and waits for it.
        boxes.push_dialog(test::DialogAction::reject(QStringLiteral("AddCloudUserDialog")));
        // With two users, index 2 is the create entry.
        p->ui->config_combobox->setCurrentIndex(2);
        QCOMPARE(boxes.dialog_records().size(), 1);
        QCOMPARE(m_changed, 0);
        // The page returns to the default, row 1, and not to row 0, which was shown just before.
        QCOMPARE(p->ui->config_combobox->currentIndex(), 1);
        QCOMPARE(p->ui->username_value_label->text(), QStringLiteral("bob"));
        QCOMPARE(p->_current_selected_cloud_config->user_name, QStringLiteral("bob"));
        // Deleting shows which user the page is really bound to: had it kept alice from the
        // earlier selection, bob would be left over.
        p->ui->delete_push_button->click();
        const auto left = CloudConfManager().get_cloud_config_list(false);
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first()->user_name, QStringLiteral("alice"));
    }

    // Deleting before, at and after the default: the index follows its user; save writes
    // only an existing user's index.
    void delete_and_the_default_index_data()
    {
        // The default is bob at index 1. Without alice he moves to 0 and the index has to follow;
        // without bob himself the default passes to alice at 0; without carol nothing moves.
        QTest::addColumn<int>("deleted");
        QTest::addColumn<QString>("default_user");
        QTest::newRow("before the default") << 0 << "bob";
        QTest::newRow("the default") << 1 << "alice";
        QTest::newRow("after the default") << 2 << "bob";
    }
    void delete_and_the_default_index()
    {
        QFETCH(int, deleted);
        QFETCH(QString, default_user);
        for (const char *u : {"alice", "bob", "carol"})
            add_user(QString::fromLatin1(u), QStringLiteral("eu-west-1"), QStringLiteral("AKID%1000000000000").arg(QString::fromLatin1(u)));
        core_conf_glbl().cloud__default_config_index = 1;
        auto p = page();
        p->show();
        // Deleting acts on the selected row, so in two of the rows the deleted user is not the
        // default.
        p->ui->config_combobox->setCurrentIndex(deleted);
        p->on_delete_user();
        QCOMPARE(CloudConfManager().get_cloud_config_list(false).size(), 2);
        QCOMPARE(CloudConfManager().get_default_cloud_conf()->user_name, default_user);
        // Saving stores the shown row as the default. The same user afterwards means that the page
        // selected the default again after the deletion.
        p->save();
        QCOMPARE(CloudConfManager().get_default_cloud_conf()->user_name, default_user);
        // The last users go: new-user mode, and save leaves the index alone.
        p->on_delete_user();
        p->on_delete_user();
        QVERIFY(CloudConfManager().get_cloud_config_list(false).isEmpty());
        QVERIFY(p->ui->new_user_group_box->isVisibleTo(p.get()) && !p->ui->existing_user_group_box->isVisibleTo(p.get()));
        core_conf_glbl().cloud__default_config_index = 0;
        p->save();
        QCOMPARE(int(core_conf_glbl().cloud__default_config_index), 0);
    }

    // Adding through the dialog against the scripted server: the page shows the new default,
    // the callback and the tab's refit run once, and save rebuilds the regions.
    void add_user_through_the_dialog()
    {
        ScriptedAwsServer server;
        // Set before the dialog opens, so that its requests go to the scripted server.
        core_conf_glbl().aws__endpoint_url = server.url_text();
        int ui_changed = 0;
        SettingsAWSTab tab(win.get(), [&]() { ++ui_changed; });
        tab.show();
        // Started after the tab is built, so the counts below cover only what adding a user logs.
        velmoracore::LogCapture log;
        // Cancel first: nothing changes.
        on_add_dialog([](AddCloudUserDialog *d) { d->ui->button_box->button(QDialogButtonBox::Cancel)->click(); });
        // Returns once the dialog is closed, so the results can be checked directly on the next
        // lines.
        tab.cloud_user_widget->ui->create_user_button->click();
        QCOMPARE(ui_changed, 0);
        QVERIFY(!tab.cloud_user_widget->cloud_user_list_changed);
        on_add_dialog([](AddCloudUserDialog *d) {
            d->ui->aws_access_key_edit->setText(ScriptedAwsServer::ACCESS_KEY_ID);
            d->ui->aws_secret_key_edit->setText(ScriptedAwsServer::SECRET_ACCESS_KEY);
            // The region is found by its code in brackets, which keeps the case independent of the
            // order of the list.
            for (int i = 0; i < d->ui->cloud_region_combo->count(); ++i)
                if (d->ui->cloud_region_combo->itemText(i).contains(QStringLiteral("[ap-south-1]")))
                    d->ui->cloud_region_combo->setCurrentIndex(i);
            d->ui->button_box->button(QDialogButtonBox::Ok)->click();
        });
        tab.cloud_user_widget->ui->create_user_button->click();
        // Still one after two openings of the dialog, as the cancelled one did not count.
        QCOMPARE(ui_changed, 1);
        QCOMPARE(log.count(QStringLiteral("Cloud user changed. refreshing..."), velmoracore::LogLevel::DEBUG), 1);
        // Only keys and a region were entered, so the name alice comes from the server's answer.
        QCOMPARE(log.count(QStringLiteral("User Saved : alice"), velmoracore::LogLevel::DEBUG), 1);
        auto *page = tab.cloud_user_widget;
        QVERIFY(page->ui->existing_user_group_box->isVisibleTo(page));
        QCOMPARE(page->ui->config_combobox->currentText(), QStringLiteral("alice - 123456789012 - [ap-south-1] - (Default)"));
        QCOMPARE(page->region->name, QStringLiteral("ap-south-1"));
        QCOMPARE(page->ui->secret_key_value_label->text(), SettingsAWSUserWidget::SECRET_STORED_TEXT);
        auto &fleet = CloudAppManagerFactory::get_singleton();
        tab.on_save();
        // The regions need not be complete when on_save() returns, so the new user's region is
        // waited for.
        QTRY_VERIFY(std::any_of(fleet.get_region_list().cbegin(), fleet.get_region_list().cend(),
                                [](const velmoracore::CloudRegionPtr &r) { return r && r->name == QLatin1String("ap-south-1"); }));
        QCOMPARE(int(core_conf_glbl().cloud__default_config_index), 0);
    }
};

QTEST_MAIN(TstSettingsAws)
#include "tst_settings_aws.moc"
