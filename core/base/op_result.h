#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmoracore {

// Arguments of an OPResult, given by name: OPResult({.success = true, .msg = u"Saved"_s}).
struct OPResultArgs {
    std::optional<bool> success;
    bool error = false;          // true: the operation failed
    bool user_error = false;     // the failure was caused by the user's input
    std::optional<QString> msg;
    std::optional<QString> details;
    std::optional<QString> status;
    std::optional<int> error_code;
    bool exc_info = false;       // failed, with the traceback of the error being handled
    bool exc_msg_in_details_only = false; // the error's text goes to details only, not to msg
};

// The outcome of every task and core operation.
class OPResult {
public:
    static inline const QString STATUS_UNKNOWN = QStringLiteral("unknown");
    static inline const QString STATUS_SUCCESS = QStringLiteral("success");
    static inline const QString STATUS_ERROR = QStringLiteral("error");

    // Undecided: not successful, status "unknown".
    OPResult();
    explicit OPResult(const OPResultArgs &args);

    static OPResult ok(const std::optional<QString> &msg = std::nullopt);
    static OPResult fail(const QString &msg, const std::optional<QString> &details = std::nullopt,
                         bool user_error = false);

    bool success = false;
    bool error = false;
    bool user_error = false;
    // A failure that is a caution rather than an error (a preview that found nothing to show).
    bool warning = false;
    std::optional<QString> msg;
    QStringList msgs;
    // What an operation that succeeded changed or could not keep exactly (a step's converted
    // columns, numbers SQLite turned), each for the user to see beside msg.
    QStringList warnings;
    std::optional<QString> details;
    QString status = STATUS_UNKNOWN;
    std::optional<int> error_code;
    bool exc_info = false;
    bool exc_msg_in_details_only = false;
    // The service refused the credentials (a login or new keys are needed).
    bool is_unauthorized = false;

    bool is_decided() const { return status != STATUS_UNKNOWN; }

    // Records a success or a failure on this result, keeping earlier messages in msgs.
    void set_success(const std::optional<QString> &message = std::nullopt);
    void set_error(const QString &message, const std::optional<QString> &details = std::nullopt,
                   bool user_error = false);
    void add_msg(const QString &message);

    // The JSON form that travels between a Cloud Worker and the application. Missing keys
    // read as the defaults of an undecided result.
    QJsonObject to_json() const;
    static OPResult from_json(const QJsonObject &obj);
};

} // namespace velmoracore
