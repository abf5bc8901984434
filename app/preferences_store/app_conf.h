#pragma once

#include "core/base/conf_base.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace velmora {

// The application's own settings, "app.conf" in the per-user folder (the shipped default
// lies beside this module's library). Every getter reads one key with a fixed type and
// never fails: a missing section or key, or a text that does not convert, gives the
// default. Every setter writes the file before it returns; its failures reach the caller.
class AppConf : public velmoracore::ConfBase {
public:
    AppConf() = default;

    QString get_conf_file_name() const override;
    QString get_default_config_dir() const override;

    bool help__development_mode();

    std::optional<bool> display_welcome_dialog();
    void display_welcome_dialog(bool is_default);

    // Any whole number that fits 64 bits, unchanged.
    qint64 gpt__max_words();

    bool gpt__advanced_on();
    void gpt__advanced_on(bool advanced_on);

    // Stored as seconds since 1970-01-01 00:00 UTC; read back as local date-times
    // (millisecond resolution, that of QDateTime). An invalid date-time is refused.
    std::optional<QDateTime> last_check_dates__tutorial();
    void last_check_dates__tutorial(const QDateTime &check_date);
    std::optional<QDateTime> last_check_dates__node_version();
    void last_check_dates__node_version(const QDateTime &check_date);

    bool confirmation_settings__warn_for_unsaved_while_closing();
    void confirmation_settings__warn_for_unsaved_while_closing(bool value);
    bool confirmation_settings__remind_how_k8s_terminal_works();
    void confirmation_settings__remind_how_k8s_terminal_works(bool value);

    // An empty stored key reads as none. Writing the current value writes nothing.
    std::optional<QString> cloud__last_region_key();
    void cloud__last_region_key(const QString &value);

    bool preview__view_preview_features();
    void preview__view_preview_features(bool value);

    // Kept in the file only; the network settings page uses the core setting.
    std::optional<QString> network__proxy_host();

    // "1700000000.0", "1700000000.25": shortest form, always with a fraction.
    static QString seconds_text(const QDateTime &check_date);

private:
    bool get_bool(const QString &section, const QString &key, bool default_value);
    std::optional<QDateTime> get_date(const QString &key);
    void set_in_section(const QString &section, const QString &key, const QString &text);
};

// The process-wide application settings, made on first use.
AppConf &preferences_store_glbl();

} // namespace velmora
