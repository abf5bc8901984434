/*
 * Signs a user in to the cloud service, changes the password, or resets it with an e-mailed code.
 * change_password and password_reset_code_sent select the mode: they decide which fields show and
 * what OK does. Input is checked first, then _start runs a K8sLoginThread and _k8s_login_finished
 * takes its answer, either closing the dialog with the task's k8s_config or moving it to the reset
 * step. A small handle is registered with CloudAppManager so that it can open the dialog through
 * its own interface.
 */
#include "settings/preference_panels/settings_k8s_login_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/vmr_error.h"
#include "settings/preference_jobs/k8s_login_thread.h"

#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>

namespace velmora {

SettingsK8sLoginDialog::SettingsK8sLoginDialog(QWidget *parent, const std::optional<velmoracore::K8sConfig> &initial,
                                               const QString &default_host_url_, bool change_password_, bool is_saas_)
    : VMRDialog(parent), ui(std::make_unique<Ui_ClusterSigninForm>())
{
    ui->setupUi(this);
    k8s_config.reset();
    initial_k8s_config = initial;
    default_host_url = default_host_url_;
    is_saas = is_saas_;
    change_password = change_password_;
    password_reset_code_sent = false;
    thread_manager = std::make_unique<ThreadManager>();
    k8s_logging_in = false;
    // The initial host and e-mail go in first, so that a non-empty default_host_url replaces the
    // host while the e-mail stays.
    _initialize();
    _create_event_handlers();
    if (!default_host_url.isEmpty()) {
        ui->host_url_line_edit->setText(default_host_url);
        ui->email_line_edit->setFocus();
    } else {
        ui->header_label->setText(QStringLiteral("Login to Enterprise Cloud Service"));
    }
    if (change_password)
        ui->password_current_line_edit->setFocus();
    // Runs last because in change mode its header text must replace the Enterprise one set above.
    _set_visibility_and_labels();
}

SettingsK8sLoginDialog::~SettingsK8sLoginDialog() = default;

void SettingsK8sLoginDialog::_initialize()
{
    if (!initial_k8s_config)
        return;
    ui->host_url_line_edit->setText(initial_k8s_config->host_url);
    ui->email_line_edit->setText(initial_k8s_config->email);
}

void SettingsK8sLoginDialog::_create_event_handlers()
{
    connect(ui->button_box, &QDialogButtonBox::accepted, this, [this]() { _on_ok(); });
    connect(ui->button_box, &QDialogButtonBox::rejected, this, [this]() { _on_cancel(); });
    connect(ui->forgot_password_button, &QPushButton::clicked, this, [this]() { _on_forgot_password(); });
}

// Runs from the constructor and again after a reset code has been sent, turning the login form
// into the reset form in place. The same password field serves all modes: it holds the existing
// password for a login and the new one for a change or reset, and only those two show the repeat
// field.
void SettingsK8sLoginDialog::_set_visibility_and_labels()
{
    if (is_saas && !change_password)
        ui->password_line_edit->setPlaceholderText(QStringLiteral("You will receive your password in email"));
    ui->password_current_label->setVisible(change_password);
    ui->password_current_line_edit->setVisible(change_password);
    ui->password_again_label->setVisible(change_password || password_reset_code_sent);
    ui->password_again_line_edit->setVisible(change_password || password_reset_code_sent);
    // Hidden in change mode, so a code cannot be requested there and the two mode flags are not
    // set together.
    ui->forgot_password_button->setVisible(!change_password && !password_reset_code_sent);
    if (change_password) {
        ui->header_icon_label->setPixmap(QPixmap(QStringLiteral(":/rc/img/other/change_password.png")));
        ui->header_label->setText(QStringLiteral("Change Velmora AI Service password"));
        setWindowTitle(QStringLiteral("Change Password"));
    } else if (!password_reset_code_sent) {
        ui->password_label->setText(QStringLiteral("Password:"));
    }
    ui->password_reset_label->setVisible(password_reset_code_sent);
    ui->password_reset_line_edit->setVisible(password_reset_code_sent);
    if (password_reset_code_sent) {
        ui->header_icon_label->setPixmap(QPixmap(QStringLiteral(":/rc/img/other/forgot_password.png")));
        ui->header_label->setText(QStringLiteral("Reset Velmora AI Service password"));
        setWindowTitle(QStringLiteral("Reset Password"));
        ui->password_label->setText(QStringLiteral("New password:"));
        ui->password_line_edit->setPlaceholderText(QString());
    }
    adjustSize();
}

QString SettingsK8sLoginDialog::_get_icon_url(const QString &task)
{
    if (task == K8sLoginThread::CHANGE_PWD)
        return QStringLiteral(":/rc/img/other/change_password.png");
    if (task == K8sLoginThread::RESET_PWD_SEND_CODE || task == K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE)
        return QStringLiteral(":/rc/img/other/forgot_password.png");
    return QStringLiteral(":/rc/img/other/login.png");
}

std::optional<QString> SettingsK8sLoginDialog::_get_email()
{
    const QString email = ui->email_line_edit->text();
    if (email.size() >= 5 && email.contains(u'@') && email.contains(u'.'))
        return email;
    alerts->error(QStringLiteral("Please enter a valid email address"),
                  {.user_error = true, .custom_pixmap_resource = _get_icon_url(K8sLoginThread::LOGIN)});
    return std::nullopt;
}

// Shows the reason from normalise_host_url when the address is refused. Both callers only test
// whether a value came back and pass the typed text on to the task.
std::optional<QString> SettingsK8sLoginDialog::_checked_host_url(const QString &task)
{
    QString why;
    if (const auto url = K8sLoginThread::normalise_host_url(ui->host_url_line_edit->text(), &why))
        return url;
    alerts->error(why, {.title = QStringLiteral("Login Error"), .user_error = true, .custom_pixmap_resource = _get_icon_url(task)});
    return std::nullopt;
}

void SettingsK8sLoginDialog::_start(K8sLoginThread *thread)
{
    // Set here and cleared in _k8s_login_finished; in between, _login and
    // _change_or_reset_password return at once, so a second press of OK does not start a second
    // request.
    k8s_logging_in = true;
    thread_manager->start_thread(thread, [this](VMRThread *t) { _k8s_login_finished(static_cast<K8sLoginThread *>(t)); });
}

void SettingsK8sLoginDialog::_login()
{
    if (k8s_logging_in)
        return;
    const QString host_url = ui->host_url_line_edit->text();
    const std::optional<QString> email = _get_email();
    const QString password = ui->password_line_edit->text();
    if (host_url.isEmpty() || !email || email->isEmpty() || password.isEmpty()) {
        alerts->error(QStringLiteral("Please enter all of the information to login"),
                      {.title = QStringLiteral("Login error"), .user_error = true,
                       .custom_pixmap_resource = _get_icon_url(K8sLoginThread::LOGIN)});
        return;
    }
    // Refused before the password leaves the dialog.
    if (!_checked_host_url(K8sLoginThread::LOGIN))
        return;
    _start(new K8sLoginThread(this, K8sLoginThread::LOGIN, host_url, *email, password));
}

// Returns the first rule broken, or nothing when the password passes: a long enough password of
// lowercase letters alone gets the uppercase message, and the digit rule shows up only on a later
// try. The letter and digit ranges are ASCII, so "É" does not count as uppercase.
std::optional<QString> SettingsK8sLoginDialog::_complex_password(const QString &password)
{
    // Counts code points, not UTF-16 units: an emoji that takes two units in a QString counts as
    // one character.
    if (password.toUcs4().size() < min_pwd_length)
        return QStringLiteral("Password must be at least %1 characters long").arg(min_pwd_length);
    if (!password.contains(QRegularExpression(QStringLiteral("[a-z]"))))
        return QStringLiteral("Password must have at least one lowercase character");
    if (!password.contains(QRegularExpression(QStringLiteral("[A-Z]"))))
        return QStringLiteral("Password must have at least one uppercase character");
    if (!password.contains(QRegularExpression(QStringLiteral("[0-9]"))))
        return QStringLiteral("Password must have at least one number character");
    return std::nullopt;
}

bool SettingsK8sLoginDialog::_validate_new_password(const QString &task)
{
    const QString password = ui->password_line_edit->text();
    const QString again = ui->password_again_line_edit->text();
    const MsgBoxErrorArgs args{.title = QStringLiteral("Password Error"), .user_error = true,
                               .custom_pixmap_resource = _get_icon_url(task)};
    if (const auto problem = _complex_password(password)) {
        alerts->error(*problem, args);
        return false;
    }
    if (password != again) {
        alerts->error(QStringLiteral("Your new passwords are not the same"), args);
        return false;
    }
    return true;
}

// Serves the password change, the request for a code and the reset with that code. In each branch
// the checks that can return come before the task is created, so once a task exists it goes on to
// _start.
void SettingsK8sLoginDialog::_change_or_reset_password(const QString &task)
{
    if (k8s_logging_in)
        return;
    auto fail = [&](const QString &title, const QString &text) {
        alerts->error(text, {.title = title, .user_error = true, .custom_pixmap_resource = _get_icon_url(task)});
    };
    const QString host_url = ui->host_url_line_edit->text();
    if (host_url.isEmpty()) {
        fail(QStringLiteral("Login Error"), QStringLiteral("Please enter service address"));
        return;
    }
    const std::optional<QString> email = _get_email();
    if (!email) {
        fail(QStringLiteral("Login Error"), QStringLiteral("Please enter email"));
        return;
    }
    // A request for a code carries no new password, so it skips this check.
    if ((task == K8sLoginThread::CHANGE_PWD || task == K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE)
        && !_validate_new_password(task))
        return;
    if (!_checked_host_url(task))
        return;
    K8sLoginThread *thread = nullptr;
    if (task == K8sLoginThread::CHANGE_PWD) {
        const QString password = ui->password_line_edit->text();
        const QString current = ui->password_current_line_edit->text();
        if (current.isEmpty()) {
            fail(QStringLiteral("Login Error"), QStringLiteral("Please enter your current password"));
            return;
        }
        thread = new K8sLoginThread(this, task, host_url, *email, password, current);
    } else if (task == K8sLoginThread::RESET_PWD_SEND_CODE) {
        thread = new K8sLoginThread(this, task, host_url, *email);
    } else if (task == K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE) {
        const QString password = ui->password_line_edit->text();
        const QString code = ui->password_reset_line_edit->text();
        if (code.isEmpty()) {
            fail(QStringLiteral("Login  Error"), QStringLiteral("Please enter reset email code"));
            return;
        }
        thread = new K8sLoginThread(this, task, host_url, *email, password, std::nullopt, code);
    } else {
        // Leaves the method for any other task, so _start does not receive the null pointer set
        // above.
        throw velmoracore::NotImplementedError(QStringLiteral("Unknown password task"));
    }
    _start(thread);
}

void SettingsK8sLoginDialog::_on_forgot_password()
{
    // The address and e-mail are checked first; the dialog enters reset mode only once the
    // service has sent the code.
    if (ui->host_url_line_edit->text().isEmpty()) {
        alerts->error(QStringLiteral("Please enter service address"),
                      {.title = QStringLiteral("Login Error"), .user_error = true,
                       .custom_pixmap_resource = _get_icon_url(K8sLoginThread::RESET_PWD_SEND_CODE)});
        return;
    }
    const std::optional<QString> email = _get_email();
    if (!email)
        return;
    const auto answer = alerts->question(
        QStringLiteral("We will send a password reset code to your email ") + *email
            + QStringLiteral("\n\nWould you like to continue?"),
        {.title = QStringLiteral("Forgot password"), .buttons = alerts->Yes | alerts->No, .default_button = alerts->Yes});
    if (answer != alerts->Yes)
        return;
    // Reads both fields again and also puts the address through _checked_host_url, so a refused
    // one stops here, before any request.
    _change_or_reset_password(K8sLoginThread::RESET_PWD_SEND_CODE);
}

void SettingsK8sLoginDialog::_on_ok()
{
    // Once a code has been sent, the same OK button submits it with the new password; before that
    // it logs in.
    if (change_password)
        _change_or_reset_password(K8sLoginThread::CHANGE_PWD);
    else if (password_reset_code_sent)
        _change_or_reset_password(K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE);
    else
        _login();
}

void SettingsK8sLoginDialog::_on_cancel() { reject(); }

void SettingsK8sLoginDialog::_k8s_login_finished(K8sLoginThread *k8s_login_thread)
{
    // Cleared before the result is looked at, so that OK works again after a failure or once the
    // code is sent.
    k8s_logging_in = false;
    if (!k8s_login_thread->success()) {
        notifier().notify_thread_result(k8s_login_thread);
        return;
    }
    if (k8s_login_thread->task == K8sLoginThread::RESET_PWD_SEND_CODE) {
        // The dialog stays open here, since the user still has to enter the code and a new
        // password; the form is switched before the message appears.
        password_reset_code_sent = true;
        _set_visibility_and_labels();
        alerts->information(QStringLiteral("Your password reset code has been sent"),
                            {.details = k8s_login_thread->op_result.msg.value_or(QString()),
                             .title = QStringLiteral("Password reset"),
                             .custom_pixmap_resource = _get_icon_url(k8s_login_thread->task)});
        return;
    }
    // Has to be taken over before accept, because LoginDialogHandle hands it out after exec
    // returns. The password is put into it only when the user ticked the save box.
    k8s_config = k8s_login_thread->k8s_config;
    if (k8s_config && ui->save_password_checkbox->isChecked())
        k8s_config->set_password(k8s_login_thread->password.value_or(QString()));
    accept();
}

namespace {

// Fits the dialog to the interface CloudAppManager knows. It passes only the parent and the
// initial configuration, so the other constructor arguments keep their defaults.
class LoginDialogHandle : public CloudAppManager::K8sLoginDialog {
public:
    LoginDialogHandle(QWidget *parent, const velmoracore::K8sConfig &initial)
        : m_dialog(std::make_unique<SettingsK8sLoginDialog>(parent, initial))
    {
    }
    // True only after accept, which _k8s_login_finished calls once the task has succeeded; Cancel
    // gives false.
    bool exec() override { return m_dialog->exec() == QDialog::Accepted; }
    std::optional<velmoracore::K8sConfig> k8s_config() const override { return m_dialog->k8s_config; }

private:
    std::unique_ptr<SettingsK8sLoginDialog> m_dialog;
};

} // namespace

void register_k8s_login_dialog()
{
    // Each call builds a new dialog, so no typed password or reset state carries over from an
    // earlier one.
    CloudAppManager::set_k8s_login_dialog_factory([](QWidget *parent, const velmoracore::K8sConfig &initial) {
        return std::make_unique<LoginDialogHandle>(parent, initial);
    });
}

namespace {
// Registered when the settings library is loaded (the manager keeps the factory in a
// function-local static, so the order of loading does not matter).
const bool registered = (register_k8s_login_dialog(), true);
} // namespace

} // namespace velmora
