// The add-cloud-user dialog on a fresh HOME against the scripted AWS server (each request's
// signature checked) and a private secret service: set-up over local profile files,
// validation, adopting the owner of typed keys or of a profile, making a new user, AWS's
// refusals, Cancel during a task, and the secrets kept out of "core.conf", the log and boxes.
// Built a second time without a secret service (VELMORA_NO_SECRET_STORE).
#include "cloud/account_enrolment/add_cloud_user_dialog.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/secret_store.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/cloud/user_manager.h"
#include "core/net/vmr_docs_page_url.h"
#include "forms/account_enrolment_form/account_enrolment_form.h"
#include "support/stored_secret.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_aws_server.h"
#include "support/url_recorder.h"
#include "support/test_waits.h"

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmora;
using velmoracore::CloudConfManager;
using velmoracore::core_conf_glbl;
using velmoratest::ScriptedAwsServer;

namespace {

// A file that is absent or cannot be opened reads as empty. Callers that expect text, such as the
// search for "profile:work", therefore fail on such a file, while a check that text is absent
// holds.
QByteArray file_text(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The body of one profile section without its header, so a test puts "[work]\n" or the like in
// front of it. The closing line break lets another section follow directly. The pair is the
// scripted server's own, so a request signed with it can pass the signature check.
const QByteArray KEYS = "aws_access_key_id = " + ScriptedAwsServer::ACCESS_KEY_ID.toUtf8()
                        + "\naws_secret_access_key = " + ScriptedAwsServer::SECRET_ACCESS_KEY.toUtf8() + "\n";

// Asks the button box for its OK button on each call, so the enabled state read through it is the
// current one.
QPushButton *ok_button(AddCloudUserDialog &d) { return d.ui->button_box->button(QDialogButtonBox::Ok); }

// Finds a region's row in the combo by its name in brackets. The brackets make the match exact:
// "[us-east-1]" is found in "US East (N. Virginia)  [us-east-1] " but would not be found in a
// longer name that merely begins the same way. The index counts the "Please select" row, so the
// first real region is 1.
int region_index(AddCloudUserDialog &d, const QString &name)
{
    for (int i = 0; i < d.ui->cloud_region_combo->count(); ++i)
        if (d.ui->cloud_region_combo->itemText(i).contains(QStringLiteral("[") + name + QStringLiteral("]")))
            return i;
    // An unknown name gives -1, which QComboBox::setCurrentIndex() takes as "no current item", not
    // as the placeholder at 0.
    return -1;
}

} // namespace

// Drives the dialog as a user would and then looks at three places: the widgets, the requests the
// scripted server received and the stored configuration. The window, the profile folder and the
// manager singleton last for the whole run, while init() renews the server and empties the
// configuration before each data row, so a test can count requests and records from zero. A
// dialog's work ends in its event loop, so checks made straight after a click see the running
// state, and later ones have to wait.
class TstAddCloudUserDialog : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    // Replaced before each data row. The new server is built before the assignment destroys the
    // old one, so both exist for a moment and the configured endpoint has to be set again each
    // time.
    std::unique_ptr<ScriptedAwsServer> server;
    // Made once, because the environment variables set in initTestCase() point at two fixed paths
    // inside it. Only the files in it change between rows, and the folder is deleted together with
    // this object.
    std::unique_ptr<QTemporaryDir> aws_dir;

    // Sets the state of both AWS files in one call, so nothing of an earlier layout is left over.
    // A null text means that the file does not exist, and an empty but non-null one would make an
    // empty file. A QVERIFY that fails in here marks the test as failed but returns only from this
    // helper; the calling test goes on.
    void write_profiles(const QByteArray &credentials, const QByteArray &config)
    {
        // Both pairs deduce to the same type, a char pointer and a QByteArray, which the braced
        // list needs in order to be iterated.
        for (const auto &[name, text] : {std::pair{"credentials", credentials}, std::pair{"config", config}}) {
            const QString path = aws_dir->filePath(QString::fromLatin1(name));
            // Removed before the null check, since for a null text this removal is the whole job.
            QFile::remove(path);
            if (text.isNull())
                continue;
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The text is sure to be on disk once `f` is destroyed at the end of this turn, which
            // is before the helper returns and a dialog can look for it.
            f.write(text);
        }
    }

    // Makes the dialog and shows it without blocking. show() matters to the tests:
    // QWidget::isVisible() is false for a child of a window that was never shown, so the
    // visibility checks would mean nothing without it. The keys are optional values, so "not
    // given" stays distinct from an empty text. The caller owns the dialog, which goes at the end
    // of the caller's scope.
    std::unique_ptr<AddCloudUserDialog> dialog(velmoracore::CloudRegionPtr region = nullptr,
                                               std::optional<QString> access_key = std::nullopt,
                                               std::optional<QString> secret_key = std::nullopt)
    {
        auto d = std::make_unique<AddCloudUserDialog>(win.get(), region, access_key, secret_key);
        d->show();
        return d;
    }

    // Presses OK and waits for the task's completion handler (boxes are answered meanwhile).
    static void ok_and_wait(AddCloudUserDialog &d)
    {
        ok_button(d)->click();
        // The macro runs the event loop while it polls, and the completion handler needs that
        // loop. Both conditions are required: the task has to be gone and OK has to be usable
        // again, which also holds after an accepted run. A click that validation turns down
        // fulfils them at once, as it starts no task and leaves OK enabled.
        QTRY_VERIFY_WITH_TIMEOUT(!d.running_task() && ok_button(d)->isEnabled(), velmora_test::wait_ms());
    }

    // Takes the key id first and the secret second, the reverse of secrets_stay_out(). Both are
    // plain strings, so the compiler does not notice a swap.
    static void type_keys(AddCloudUserDialog &d, const QString &id, const QString &secret)
    {
        d.ui->aws_access_key_edit->setText(id);
        d.ui->aws_secret_key_edit->setText(secret);
    }

    // The secret is looked for in the configuration file and in the log, the key id in the log
    // alone; the profile test searches the configuration for the id itself. The secret comes first
    // here. Call it after the run has ended, so that what the run wrote is there to be searched.
    static void secrets_stay_out(const QString &secret, const QString &key_id)
    {
        QVERIFY(!file_text(core_conf_glbl().conf_file_path()).contains(secret.toUtf8()));
        const QByteArray log = file_text(core_conf_glbl().log_path());
        QVERIFY(!log.contains(secret.toUtf8()));
        QVERIFY(!log.contains(key_id.toUtf8()));
    }

private Q_SLOTS:
    // Runs once, and its order counts. The refusal without a manager can be seen only before
    // create_singleton(), because the singleton then stays for the remaining tests.
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        aws_dir = std::make_unique<QTemporaryDir>();
        // These two variables are the standard AWS way to move the shared files. With them the
        // profiles come from aws_dir and not from the home folder of whoever runs the test.
        qputenv("AWS_SHARED_CREDENTIALS_FILE", aws_dir->filePath(QStringLiteral("credentials")).toUtf8());
        qputenv("AWS_CONFIG_FILE", aws_dir->filePath(QStringLiteral("config")).toUtf8());
        // The opener contract: no dialog before the Cloud Worker manager exists.
        try {
            AddCloudUserDialog d(win.get());
            QFAIL("built without a manager");
        } catch (const velmoracore::VMRError &e) {
            QCOMPARE(e.message(), QStringLiteral("Cloud App manager is None"));
        }
        // Set before the singleton is constructed, since construction is when the flag counts.
        // Requests of the manager's own would upset tests that compare the server's received
        // actions exactly.
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
    }

    // QtTest calls this before each test function and, for a data-driven one, before each row. A
    // reply scripted with set_response() or a default index changed by one row thus does not reach
    // the next.
    void init()
    {
        server = std::make_unique<ScriptedAwsServer>();
        // Has to follow the creation of the server, whose address it takes. Dialogs made later
        // then send their AWS requests there.
        core_conf_glbl().aws__endpoint_url = server->url_text();
        // An empty JSON list: no configuration is stored. The tests that end with "nothing stored"
        // and those that expect exactly one record both start from this.
        core_conf_glbl().cloud_config_list = QStringLiteral("[]");
        core_conf_glbl().cloud__default_config_index = 0;
        // Both arguments are null, so both files are removed.
        write_profiles({}, {});
    }

    // What set-up shows for each local profile layout; the pre-filled keys never switch it.
    void setup_follows_the_local_profiles_data()
    {
        QTest::addColumn<QByteArray>("credentials");
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QStringList>("profiles");
        // Default-constructed byte arrays are null, so write_profiles() creates neither file for
        // this row.
        QTest::newRow("none") << QByteArray() << QByteArray() << QStringList();
        QTest::newRow("two") << QByteArray("[default]\n" + KEYS + "[work]\n" + KEYS) << QByteArray() << QStringList{"default", "work"};
        // In the config file the section is headed "[profile dev]", yet the list has to show plain
        // "dev": the prefix belongs to the file format and not to the name.
        QTest::newRow("config only") << QByteArray() << QByteArray("[profile dev]\nregion = eu-west-1\n" + KEYS)
                                     << QStringList{"dev"};
        // Listed although it holds no static key pair. Such a profile is refused only when OK is
        // pressed, see profile_without_keys_is_refused().
        QTest::newRow("single sign-on") << QByteArray()
                                        << QByteArray("[profile sso]\nsso_start_url = https://x.example/start\nregion = us-east-1\n")
                                        << QStringList{"sso"};
        // A key line ahead of any section cannot be parsed. The dialog still has to open, and
        // shows the same as with no files at all.
        QTest::newRow("malformed file") << QByteArray("no section here\n") << QByteArray() << QStringList();
    }
    void setup_follows_the_local_profiles()
    {
        QFETCH(QByteArray, credentials);
        QFETCH(QByteArray, config);
        QFETCH(QStringList, profiles);
        write_profiles(credentials, config);
        auto d = dialog(nullptr, QStringLiteral("AKIDPREFILLED"), QStringLiteral("prefilled-secret"));
        auto &ui = *d->ui;
        QStringList listed;
        for (int i = 0; i < ui.aws_local_profile_combobox->count(); ++i) {
            listed << ui.aws_local_profile_combobox->itemText(i);
            // The data of each entry must equal its text, so the profile name can be read from
            // either.
            QCOMPARE(ui.aws_local_profile_combobox->itemData(i).toString(), listed.last());
        }
        QCOMPARE(listed, profiles);
        // One fact decides the layout. With profiles, the combo and the manual-entry box show and
        // the key edits are hidden; without any, it is the other way round, since typed keys are
        // then the only source.
        const bool have = !profiles.isEmpty();
        for (QWidget *w : QList<QWidget *>{ui.aws_local_profile_label, ui.aws_local_profile_combobox,
                                           ui.i_will_enter_my_credentials_checkbox})
            QCOMPARE(w->isVisible(), have);
        for (QWidget *w : QList<QWidget *>{ui.aws_access_key_edit, ui.aws_access_key_label, ui.aws_secret_key_edit, ui.aws_secret_key_label})
            QCOMPARE(w->isVisible(), !have);
        for (QWidget *w : QList<QWidget *>{ui.username_edit, ui.username_label, ui.email_edit, ui.email_label,
                                           ui.is_vmr_admin_check, ui.enable_mfa_check, ui.mfa_label, ui.mfe_edit,
                                           ui.process_status_label})
            QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
        // OK is enabled from the start although no region has been chosen; what is lacking is
        // found when it is pressed.
        QVERIFY(ui.create_new_user_checkbox->isVisible() && ok_button(*d)->isEnabled());
        // The admin box is checked while still hidden, so a new user is an admin unless the user
        // unchecks it.
        QVERIFY(ui.is_vmr_admin_check->isChecked());
        // The keys sit in their edits (masked) and changed nothing.
        QCOMPARE(ui.aws_access_key_edit->text(), QStringLiteral("AKIDPREFILLED"));
        QCOMPARE(ui.aws_secret_key_edit->text(), QStringLiteral("prefilled-secret"));
        QCOMPARE(ui.aws_secret_key_edit->echoMode(), QLineEdit::Password);
        // Unchecked in the rows without profiles too: there the key edits show because no profile
        // exists, not because this box asks for them.
        QVERIFY(!ui.i_will_enter_my_credentials_checkbox->isChecked());
        if (have) {
            // Manual entry shows the keys and disables (never hides) the profile controls; back again.
            ui.i_will_enter_my_credentials_checkbox->setChecked(true);
            QVERIFY(ui.aws_access_key_edit->isVisible() && ui.aws_local_profile_combobox->isVisible());
            QVERIFY(!ui.aws_local_profile_combobox->isEnabled() && !ui.aws_local_profile_label->isEnabled());
            ui.i_will_enter_my_credentials_checkbox->setChecked(false);
            // Unchecking restores the first layout, and the text typed in the edits survives being
            // hidden.
            QVERIFY(!ui.aws_access_key_edit->isVisible() && ui.aws_local_profile_combobox->isEnabled());
            QCOMPARE(ui.aws_access_key_edit->text(), QStringLiteral("AKIDPREFILLED"));
        }
        ui.create_new_user_checkbox->setChecked(true);
        // Asking for a new user reveals the name and admin fields, but the MFA box stays hidden
        // even then.
        QVERIFY(ui.username_edit->isVisible() && ui.is_vmr_admin_check->isVisible() && !ui.enable_mfa_check->isVisible());
    }

    void regions_are_listed_and_preselected_by_value()
    {
        {
            auto d = dialog();
            auto *combo = d->ui->cloud_region_combo;
            QCOMPARE(combo->itemText(0), QStringLiteral("Please select"));
            // The placeholder carries no data, which tells it apart from a real region. It also
            // shifts the list by one: the count is the catalogue's size plus 1, and the first
            // catalogue entry sits at index 1.
            QVERIFY(!combo->itemData(0).isValid());
            QCOMPARE(combo->currentIndex(), 0);
            QCOMPARE(combo->count(), velmoracore::CloudRegions::get_aws_region_catalogue().size() + 1);
            // The two blanks before the bracket and the one after it are part of the text.
            // region_index() relies on the bracketed name.
            QCOMPARE(combo->itemText(1), QStringLiteral("US East (N. Virginia)  [us-east-1] "));
            QVERIFY(!d->_selected_cloud_region_def());
        }
        // A region of a stored account (another object, with its account) selects its entry.
        auto of_account = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
        // With an account set, this object differs from the catalogue's entry in more than its
        // address, so the combo can select the right row only by comparing names.
        of_account->account = ScriptedAwsServer::ACCOUNT;
        auto d = dialog(of_account);
        QCOMPARE(d->ui->cloud_region_combo->currentIndex(), region_index(*d, QStringLiteral("eu-west-1")));
        QCOMPARE(d->_selected_cloud_region_def()->name, QStringLiteral("eu-west-1"));
        // Compares addresses: the dialog hands back the catalogue's shared object and not the one
        // passed in, which carries an account.
        QCOMPARE(d->_selected_cloud_region_def().get(), velmoracore::CloudRegions::find(QStringLiteral("AWS"), QStringLiteral("eu-west-1")).get());
        // A name the list does not hold keeps the placeholder.
        auto d2 = dialog(std::make_shared<velmoracore::AWSRegion>(QStringLiteral("mars-north-1")));
        QCOMPARE(d2->ui->cloud_region_combo->currentIndex(), 0);
        // The same unknown name makes the catalogue lookup throw, while the dialog above takes it
        // quietly and asks the user to select.
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, velmoracore::CloudRegions::find(QStringLiteral("AWS"), QStringLiteral("mars-north-1")));
    }

    // Which fields OK marks; nothing starts unless none is marked.
    void validation_marks_every_missing_field_data()
    {
        QTest::addColumn<bool>("profiles");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<bool>("new_user");
        QTest::addColumn<QString>("key_id");
        QTest::addColumn<QString>("region");
        // Object names of the widgets expected to be marked. An empty list means that validation
        // passes, which sends the row down the other branch of the test.
        QTest::addColumn<QStringList>("marked");
        // Without profiles the keys must be typed, a new user needs a name and an email, and the
        // region is still on its placeholder: 2 + 2 + 1 gives the five marks.
        QTest::newRow("five marks") << false << false << true << "" << ""
                                    << QStringList{"aws_access_key_edit", "aws_secret_key_edit", "username_edit", "email_edit", "cloud_region_combo"};
        // Three blanks count as no key. The secret is marked as well because this test never fills
        // it.
        QTest::newRow("key of blanks") << false << false << false << "   " << "eu-west-1"
                                       << QStringList{"aws_access_key_edit", "aws_secret_key_edit"};
        // With a profile selected, the empty key edits are not looked at and nothing is marked, so
        // this row really saves.
        QTest::newRow("profile, keys unused") << true << false << false << "" << "eu-west-1" << QStringList{};
        // The profile exists but manual entry is checked, so the keys are required again.
        QTest::newRow("manual entry with profiles") << true << true << false << "" << "eu-west-1"
                                                    << QStringList{"aws_access_key_edit", "aws_secret_key_edit"};
        QTest::newRow("only the region") << true << false << false << "" << "" << QStringList{"cloud_region_combo"};
    }
    void validation_marks_every_missing_field()
    {
        QFETCH(bool, profiles);
        QFETCH(bool, manual);
        QFETCH(bool, new_user);
        QFETCH(QString, key_id);
        QFETCH(QString, region);
        QFETCH(QStringList, marked);
        // Written before the dialog is made, as its set-up fills the profile list from the files.
        if (profiles)
            write_profiles("[default]\n" + KEYS, {});
        auto d = dialog();
        d->ui->i_will_enter_my_credentials_checkbox->setChecked(manual);
        d->ui->create_new_user_checkbox->setChecked(new_user);
        d->ui->aws_access_key_edit->setText(key_id);
        // For a row without a region the combo is left alone, so the placeholder remains selected.
        if (!region.isEmpty())
            d->ui->cloud_region_combo->setCurrentIndex(region_index(*d, region));
        // Made before the click, so that a box opened by it would be counted and not block the
        // test. No row expects one: the marks alone report what is lacking.
        test::ModalBoxDriver boxes;
        if (!marked.isEmpty()) {
            // Validation runs inside click(), so the marks can be read directly after it.
            ok_button(*d)->click();
            QStringList got;
            // Searches all child widgets and not just the expected ones, so a mark on the wrong
            // field fails the row too.
            for (QWidget *w : d->findChildren<QWidget *>())
                if (w->styleSheet().contains(AddCloudUserDialog::INVALID_STYLE))
                    got << w->objectName();
            // findChildren() answers in the order of the widget tree, so both lists are sorted to
            // compare them as sets.
            got.sort();
            marked.sort();
            QCOMPARE(got, marked);
            QVERIFY(!d->running_task() && ok_button(*d)->isEnabled() && !d->ui->process_status_label->isVisible());
            QVERIFY(server->received().isEmpty());
            // The marks go after their 3000 ms.
            QTRY_VERIFY_WITH_TIMEOUT(!d->ui->cloud_region_combo->styleSheet().contains(AddCloudUserDialog::INVALID_STYLE)
                                         && !d->ui->aws_access_key_edit->styleSheet().contains(AddCloudUserDialog::INVALID_STYLE),
                                     velmora_test::wait_ms());
        } else {
            // The save starts; the process text shows and OK is disabled only after the start.
            ok_button(*d)->click();
            // click() returns while the task is still at work, and its completion needs the event
            // loop, which has not run since. That makes the running state below observable without
            // a race.
            QVERIFY(d->running_task());
            QCOMPARE(d->ui->process_status_label->text(), QStringLiteral("Saving your settings.."));
            QVERIFY(d->ui->process_status_label->isVisible() && !ok_button(*d)->isEnabled());
            // Cancel has to stay usable during the task; the last test of this class depends on
            // it.
            QVERIFY(d->ui->button_box->button(QDialogButtonBox::Cancel)->isEnabled());
            // result() is Rejected, that is 0, until the dialog is accepted, so polling for
            // Accepted waits for the end of the save.
            QTRY_COMPARE_WITH_TIMEOUT(d->result(), int(QDialog::Accepted), velmora_test::wait_ms());
        }
        QCOMPARE(boxes.count(), 0);
    }

    // Typed keys (pasted with a line break): the owner is adopted, the secret only in the store.
    void save_with_typed_keys_stores_the_owner()
    {
        QStringList told;
        velmoracore::secret_store_glbl().set_unavailable_notice([&](const QString &t) { told << t; });
        auto d = dialog();
        // Blanks and line ends surround the keys on purpose. Left in, they would become part of
        // the signing input and the server's signature check below would fail.
        type_keys(*d, ScriptedAwsServer::ACCESS_KEY_ID + QStringLiteral("\n"), QStringLiteral(" ") + ScriptedAwsServer::SECRET_ACCESS_KEY + QStringLiteral("\r\n"));
        d->ui->cloud_region_combo->setCurrentIndex(region_index(*d, QStringLiteral("eu-west-1")));
        test::ModalBoxDriver boxes;
        ok_and_wait(*d);
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QVERIFY(!d->isVisible());

        const auto got = server->received();
        QVERIFY(!got.isEmpty());
        for (const auto &req : got)
            QVERIFY2(req.signature_ok, qPrintable(req.signature_problem)); // the trimmed keys signed
        // The first request asks whose keys these are and already goes to the chosen region.
        QCOMPARE(got.first().action, QStringLiteral("GetCallerIdentity"));
        QCOMPARE(got.first().region, QStringLiteral("eu-west-1"));

        const auto list = CloudConfManager().get_cloud_config_list();
        QCOMPARE(list.size(), 1);
        const auto conf = list.first();
        // Nobody typed this name: it comes from the server's answer about the owner of the keys.
        QCOMPARE(conf->user_name, QStringLiteral("alice"));
        QCOMPARE(conf->account_id, ScriptedAwsServer::ACCOUNT);
        QCOMPARE(conf->cloud_region_name, QStringLiteral("eu-west-1"));
        QVERIFY(conf->source.isEmpty());
        // No instance profile is recorded for an adopted owner here, unlike in the new-user test,
        // where ListInstanceProfiles supplies one.
        QVERIFY(conf->instance_profile_name.isEmpty());
        QCOMPARE(int(core_conf_glbl().cloud__default_config_index), 0);
        QCOMPARE(CloudConfManager().get_default_cloud_conf()->conf_id, conf->conf_id);
        // The secret reads back (from the store, or for this run without one).
        QCOMPARE(CloudConfManager::read_keys(conf->secret_key())->secret_access_key, ScriptedAwsServer::SECRET_ACCESS_KEY);
        secrets_stay_out(ScriptedAwsServer::SECRET_ACCESS_KEY, ScriptedAwsServer::ACCESS_KEY_ID);
        // The opener reads the stored configuration's region.
        QVERIFY(d->region);
        // Compared by hash key and not by address, since the dialog and the list read back may
        // each hold an object of their own for the same region.
        QCOMPARE(d->region->hash_key(), conf->cloud_region->hash_key());
#ifdef VELMORA_NO_SECRET_STORE
        // The list holds exactly one text: the user is told once in the whole run that secrets
        // cannot be kept.
        QCOMPARE(told, QStringList{velmoracore::SecretStore::UNAVAILABLE_TEXT});
#else
        QVERIFY(told.isEmpty());
#endif
    }

    // A profile is stored by its name; its keys stay in the user's AWS files.
    void save_with_a_profile_stores_its_name_only()
    {
        // Only "work" holds the pair the server knows, and "default" gets another one. The
        // signature check therefore also shows which profile was read.
        write_profiles("[default]\n" "aws_access_key_id = AKIDOTHER00000000000\naws_secret_access_key = other\n"
                       "[work]\n" + KEYS, {});
        auto d = dialog();
        // Index 1 is "work", because the list keeps the order of the file. Index 0 would sign with
        // the other pair.
        d->ui->aws_local_profile_combobox->setCurrentIndex(1);
        d->ui->cloud_region_combo->setCurrentIndex(region_index(*d, QStringLiteral("us-west-2")));
        test::ModalBoxDriver boxes;
        ok_and_wait(*d);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QVERIFY(server->received().first().signature_ok);
        const QByteArray stored = file_text(core_conf_glbl().conf_file_path());
        // The record refers to the profile as "profile:" plus its name, in place of any key.
        QVERIFY(stored.contains("profile:work"));
        QVERIFY(!stored.contains(ScriptedAwsServer::ACCESS_KEY_ID.toUtf8()));
        // Looks in the secret store under this record's own name and expects nothing there: a
        // profile's keys are not copied. The lookup runs on another thread through the helper, and
        // the surrounding negation turns "no keys" into a pass.
        QVERIFY(!velmoratest::off_the_ui_thread(
            [] { return CloudConfManager::read_keys(CloudConfManager().get_cloud_config_list(false).first()->secret_key()); }));
        QCOMPARE(CloudConfManager().get_default_cloud_conf()->cloud_region_name, QStringLiteral("us-west-2"));
        secrets_stay_out(ScriptedAwsServer::SECRET_ACCESS_KEY, ScriptedAwsServer::ACCESS_KEY_ID);
    }

    // A profile without a static key pair asks nothing of AWS and stores nothing.
    void profile_without_keys_is_refused()
    {
        // The section is valid and gets listed, but it has no access key lines, so there is
        // nothing to sign a request with.
        write_profiles({}, "[profile sso]\nsso_start_url = https://x.example/start\n");
        auto d = dialog();
        d->ui->cloud_region_combo->setCurrentIndex(region_index(*d, QStringLiteral("us-east-1")));
        test::ModalBoxDriver boxes;
        ok_and_wait(*d);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("An error occurred:\n\nCould not read cloud auth info"));
        // The details name the profile in quotes, so the user can tell which of several lacks its
        // keys.
        QVERIFY(boxes.last().detailed_text.contains(QStringLiteral("\"sso\"")));
        // The refusal comes before the network: with no keys read, not even the identity request
        // goes out.
        QVERIFY(server->received().isEmpty());
        QVERIFY(CloudConfManager().get_cloud_config_list(false).isEmpty());
        // The dialog stays open with the process text gone, so another profile can be chosen.
        QVERIFY(d->isVisible() && !d->ui->process_status_label->isVisible());
    }

    // AWS's refusals: the question by error code, AWS's message as details, Yes opens the guide.
    void refusals_offer_the_setup_guide_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("yes");
        // "AccessDenied" has a title and a text of its own. Blanks and line breaks are compared as
        // well, including the blank before the first break.
        QTest::newRow("access denied, Enter") << "AccessDenied" << "AWS Unauthorised Operation"
                                              << "Your AWS user does not have permission to access IAM user information. \n\n"
                                                 "Would you like to open a browser tab to view our setup guide page?"
                                              << true;
        // Stands for the other error codes, which share one general title and text.
        QTest::newRow("other, No") << "InvalidClientTokenId" << "AWS Error"
                                   << "AWS user info could not be saved.\n\nWould you like to open a browser tab to view our setup guide page?"
                                   << false;
    }
    void refusals_offer_the_setup_guide()
    {
        QFETCH(QString, code);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, yes);
        const QString message = QStringLiteral("User alice is not authorized to do this");
        // Both rows answer with status 403 and the same message, so only the code can make the two
        // questions differ.
        server->set_response(QStringLiteral("GetCallerIdentity"), ScriptedAwsServer::sts_error(403, code, message));
        // Lives through the whole run, so an address opened by the question lands in
        // `urls.opened`.
        test::UrlRecorder urls;
        auto d = dialog();
        type_keys(*d, ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY);
        d->ui->cloud_region_combo->setCurrentIndex(region_index(*d, QStringLiteral("eu-west-1")));
        // Enter presses the default button, which the check further down shows to be Yes. The row
        // thus covers a user who just confirms, and the other row covers an explicit No.
        test::ModalBoxDriver boxes({yes ? test::ModalAction::enter() : test::ModalAction::press(QMessageBox::No)});
        ok_and_wait(*d);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, title);
        QCOMPARE(boxes.last().text, text);
        QVERIFY(boxes.last().detailed_text.contains(message));
        // The details quote AWS, but must not carry the secret that was typed.
        QVERIFY(!boxes.last().detailed_text.contains(ScriptedAwsServer::SECRET_ACCESS_KEY));
        QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
        QCOMPARE(urls.opened, yes ? QStringList{velmoracore::VMRDocsPageUrl::CLOUD_ACTIVATION()} : QStringList{});
        // One request in all: a refusal is neither retried nor followed by another action.
        QCOMPARE(server->actions(), QStringList{"GetCallerIdentity"});
        QVERIFY(CloudConfManager().get_cloud_config_list(false).isEmpty());
        QVERIFY(d->isVisible() && ok_button(*d)->isEnabled() && !d->ui->process_status_label->isVisible());
        // The typed secret stays in its edit, so the user can correct one field and press OK
        // again.
        QCOMPARE(d->ui->aws_secret_key_edit->text(), ScriptedAwsServer::SECRET_ACCESS_KEY);
    }

    void no_cloud_account_offers_the_guide()
    {
        test::UrlRecorder urls;
        auto d = dialog();
        // The answers are used in order: No for the first click, Enter for the second. Each click
        // returns only after its box has been answered, so the checks need no wait.
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::No), test::ModalAction::enter()});
        d->ui->no_cloud_account_button->click();
        QVERIFY(urls.opened.isEmpty());
        d->ui->no_cloud_account_button->click();
        QCOMPARE(urls.opened, QStringList{velmoracore::VMRDocsPageUrl::CLOUD_ACTIVATION()});
        QCOMPARE(boxes.count(), 2);
        QCOMPARE(boxes.last().title, QStringLiteral("Cloud account needed"));
        QCOMPARE(boxes.last().text, QStringLiteral("If you do not have an Amazon Web Services (AWS) account you can create one "
                                                   "for free.\n\nWould you like to view the setup guide?"));
        // The guide has to lie under the address of the documentation pages, not just equal a
        // constant.
        QVERIFY(urls.opened.first().startsWith(velmoracore::VMRDocsPageUrl::DOCS()));
    }

    // A new user: its record stored as the default, the admin flag in its policy, the new
    // secret only in the store.
    void create_user_stores_the_new_user_data()
    {
        QTest::addColumn<bool>("admin");
        QTest::newRow("admin") << true;
        QTest::newRow("not admin") << false;
    }
    void create_user_stores_the_new_user()
    {
        QFETCH(bool, admin);
        // One instance profile under the path that UserManager uses. Its name must end up in the
        // stored record further down.
        server->set_response(QStringLiteral("ListInstanceProfiles"),
                             ScriptedAwsServer::iam_instance_profiles({"velmora-worker"}, velmoracore::UserManager::IAM_PATH));
        auto d = dialog();
        type_keys(*d, ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY);
        d->ui->cloud_region_combo->setCurrentIndex(region_index(*d, QStringLiteral("eu-central-1")));
        d->ui->create_new_user_checkbox->setChecked(true);
        d->ui->username_edit->setText(QStringLiteral(" bob "));
        d->ui->email_edit->setText(QStringLiteral("bob@example.com"));
        // The box starts checked, so the "not admin" row is the one that really changes it.
        d->ui->is_vmr_admin_check->setChecked(admin);
        test::ModalBoxDriver boxes;
        ok_button(*d)->click();
        QCOMPARE(d->ui->process_status_label->text(), QStringLiteral("Creating new user and saving your settings.."));
        QVERIFY(!ok_button(*d)->isEnabled());
        // Waits here and not through ok_and_wait(), because the running text and the disabled
        // button have to be seen between the click and the end.
        QTRY_COMPARE_WITH_TIMEOUT(d->result(), int(QDialog::Accepted), velmora_test::wait_ms());
        QCOMPARE(boxes.count(), 0);

        // The order is part of the contract: the policy and the access key need a user that
        // exists. The outer parentheses keep the commas of the list from splitting the macro's
        // arguments.
        QCOMPARE(server->actions(), (QStringList{"CreateUser", "PutUserPolicy", "CreateAccessKey", "ListInstanceProfiles"}));
        const auto got = server->received();
        QCOMPARE(got[0].params.value(QStringLiteral("UserName")), QStringLiteral(" bob "));
        // Run with both values of the flag, so the box must really reach the document that is
        // sent.
        QCOMPARE(got[1].params.value(QStringLiteral("PolicyDocument")), velmoracore::UserManager::policy_document(admin));
        QCOMPARE(got[2].params.value(QStringLiteral("UserName")), QStringLiteral(" bob "));
        QCOMPARE(got[3].access_key_id, ScriptedAwsServer::ACCESS_KEY_ID); // asked with the chosen keys

        const auto conf = CloudConfManager().get_default_cloud_conf();
        QVERIFY(conf);
        QCOMPARE(conf->user_name, QStringLiteral("bob")); // the stored record reads back trimmed
        // No GetCallerIdentity is among the four requests, so the account number is not asked for
        // separately.
        QCOMPARE(conf->account_id, ScriptedAwsServer::ACCOUNT);
        QCOMPARE(conf->cloud_region_name, QStringLiteral("eu-central-1"));
        // The record carries the new user's key and not the one that was typed to create it.
        QCOMPARE(conf->access_key_id, ScriptedAwsServer::NEW_ACCESS_KEY_ID);
        QCOMPARE(conf->instance_profile_name, QStringLiteral("velmora-worker"));
        QCOMPARE(conf->cloud_auth->credentials().secret_access_key, ScriptedAwsServer::NEW_SECRET_ACCESS_KEY);
        QCOMPARE(CloudConfManager().get_cloud_config_list(false).size(), 1);
        // Two pairs passed through this run, the one that AWS made and the one that was typed, and
        // neither may leave a trace.
        secrets_stay_out(ScriptedAwsServer::NEW_SECRET_ACCESS_KEY, ScriptedAwsServer::NEW_ACCESS_KEY_ID);
        secrets_stay_out(ScriptedAwsServer::SECRET_ACCESS_KEY, ScriptedAwsServer::ACCESS_KEY_ID);
        QCOMPARE(d->region->name, QStringLiteral("eu-central-1"));
    }

    // A failing CreateAccessKey: nothing stored, nothing removed, the user left behind named.
    void failed_access_key_names_the_user_left_behind()
    {
        // Only this action is scripted to fail. The steps before it, creating the user and its
        // policy, still succeed, so AWS already holds a user when the error arrives.
        server->set_response(QStringLiteral("CreateAccessKey"),
                             ScriptedAwsServer::sts_error(409, QStringLiteral("LimitExceeded"), QStringLiteral("Cannot exceed quota")));
        auto d = dialog();
        type_keys(*d, ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY);
        d->ui->cloud_region_combo->setCurrentIndex(region_index(*d, QStringLiteral("eu-west-1")));
        d->ui->create_new_user_checkbox->setChecked(true);
        d->ui->username_edit->setText(QStringLiteral("bob"));
        d->ui->email_edit->setText(QStringLiteral("bob@example.com"));
        test::ModalBoxDriver boxes;
        ok_and_wait(*d);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("An error occurred:\n\nWe couldn't create a user for you. \n Please check details"));
        QVERIFY(boxes.last().detailed_text.contains(QStringLiteral("Cannot exceed quota")));
        // The details must give the name and the account, which is what the user needs to find the
        // user left behind.
        QVERIFY(boxes.last().detailed_text.contains(QStringLiteral("\"bob\" was created in account ") + ScriptedAwsServer::ACCOUNT));
        for (const QString &a : server->actions())
            QVERIFY2(!a.startsWith(QLatin1String("Delete")), qPrintable(a));
        QVERIFY(CloudConfManager().get_cloud_config_list(false).isEmpty());
        QVERIFY(d->isVisible() && ok_button(*d)->isEnabled());
        // The typed name is kept, since the dialog stays open for another attempt.
        QCOMPARE(d->ui->username_edit->text(), QStringLiteral("bob"));
    }

    // Cancel while AWS is slow: the run ends rejected, the task stops, nothing is stored. What
    // AWS made before the Cancel stays there, and a box says what (the dialog is gone by then).
    void cancel_during_a_task_stores_nothing_data()
    {
        QTest::addColumn<bool>("new_user");
        QTest::addColumn<QString>("slow_action");
        QTest::addColumn<QStringList>("left"); // what the box names; none: no box
        // Asking for the caller's identity creates nothing in AWS, so a cancelled save has nothing
        // to report.
        QTest::newRow("save") << false << "GetCallerIdentity" << QStringList();
        QTest::newRow("create, during CreateUser") << true << "CreateUser"
                                                   << QStringList{"\"bob\"", ScriptedAwsServer::ACCOUNT, "AWS console"};
        QTest::newRow("create, during CreateAccessKey")
            << true << "CreateAccessKey"
            << QStringList{"\"bob\"", ScriptedAwsServer::NEW_ACCESS_KEY_ID, "access key", "AWS console"};
    }
    void cancel_during_a_task_stores_nothing()
    {
        QFETCH(bool, new_user);
        QFETCH(QString, slow_action);
        QFETCH(QStringList, left);
        // Each slow reply is otherwise a normal success, so it is the Cancel and not an error that
        // ends the run.
        auto slow = slow_action == QLatin1String("GetCallerIdentity") ? ScriptedAwsServer::caller_identity()
                    : slow_action == QLatin1String("CreateUser")
                        ? ScriptedAwsServer::iam_user(QStringLiteral("CreateUser"), QStringLiteral("bob"), velmoracore::UserManager::IAM_PATH)
                        : ScriptedAwsServer::iam_access_key(QStringLiteral("bob"));
        // Long enough for the Cancel below to fall between the request and its reply.
        slow.delay_msecs = 800;
        server->set_response(slow_action, slow);
        // A value that init() does not set. If the cancelled run stored a record and made it the
        // default, the index would no longer read 3 at the end.
        core_conf_glbl().cloud__default_config_index = 3;
        auto d = dialog();
        type_keys(*d, ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY);
        d->ui->cloud_region_combo->setCurrentIndex(region_index(*d, QStringLiteral("eu-west-1")));
        d->ui->create_new_user_checkbox->setChecked(new_user);
        // Filled in the "save" row too, where the unchecked new-user box leaves these fields out
        // of use.
        d->ui->username_edit->setText(QStringLiteral("bob"));
        d->ui->email_edit->setText(QStringLiteral("bob@example.com"));
        test::ModalBoxDriver boxes;
        ok_button(*d)->click();
        // A QPointer turns null when the thread object is deleted, which may happen at any point
        // after the Cancel. The test for null before join() relies on that.
        QPointer<VMRThread> task = d->running_task();
        QVERIFY(task);
        if (!left.isEmpty()) // Cancel once AWS has the request
            QTRY_VERIFY(server->actions().contains(slow_action));
        d->ui->button_box->button(QDialogButtonBox::Cancel)->click();
        // Cancel ends the dialog at once, without waiting for the slow reply.
        QCOMPARE(d->result(), int(QDialog::Rejected));
        // Rejected is also what result() gives before any outcome, so this check is the one that
        // shows the dialog has closed.
        QVERIFY(!d->isVisible());
        if (task)
            QVERIFY(task->join(QDeadlineTimer(velmora_test::wait_ms())));
        // Runs the event loop a little after the thread has ended, so that a late completion or a
        // late box would show up before the checks for "nothing" are made.
        QTest::qWait(50);
        if (left.isEmpty()) {
            QCOMPARE(boxes.count(), 0);
        } else {
            QTRY_COMPARE(boxes.count(), 1);
            for (const QString &part : left)
                QVERIFY2(boxes.last().text.contains(part), qPrintable(boxes.last().text));
            QVERIFY(!boxes.last().text.contains(ScriptedAwsServer::NEW_SECRET_ACCESS_KEY));
            // During CreateUser no key exists yet, so the box must not speak of one. The other row
            // expects the words "access key" and the new key's id.
            if (slow_action == QLatin1String("CreateUser"))
                QVERIFY(!boxes.last().text.contains(QStringLiteral("access key")));
        }
        QVERIFY(CloudConfManager().get_cloud_config_list(false).isEmpty());
        QCOMPARE(int(core_conf_glbl().cloud__default_config_index), 3);
        // In the other two rows the run has to stop before this request. In its own row the
        // request had already arrived when Cancel was pressed, which the wait above ensures.
        QCOMPARE(server->actions().contains(QStringLiteral("CreateAccessKey")), slow_action == QLatin1String("CreateAccessKey"));
    }
};

// The class with Q_OBJECT stands in this source file and not in a header, so moc's output has to
// be included below the macro; without it the class has no meta-object and the slots cannot be
// run.
QTEST_MAIN(TstAddCloudUserDialog)
#include "tst_add_cloud_user_dialog.moc"
