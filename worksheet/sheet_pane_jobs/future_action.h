#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace velmora {

// A kind of follow-up action: a text enumeration whose equality ignores letter case and
// takes any operand through its text form.
class FutureActionType {
public:
    static const FutureActionType MODEL_TIME_SERIES;
    static const FutureActionType VISUALIZE_PLOT;

    const QString &value() const { return m_value; }
    // The text form: the value in upper case.
    QString to_string() const { return m_value.toUpper(); }
    operator QString() const { return to_string(); }

    bool operator==(const FutureActionType &other) const { return equals(other.to_string()); }
    bool operator==(const QString &text) const { return equals(text); }
    // None never matches; any other value is compared by its text form.
    bool operator==(const QVariant &other) const { return !other.isNull() && equals(other.toString()); }
    bool operator==(const char *text) const { return text && equals(QString::fromUtf8(text)); }

    // The first member equal to value; ValueError "<value> is not a valid future_action_type".
    static FutureActionType from_value(const QString &value);
    static FutureActionType from_value(const QVariant &value);

private:
    explicit FutureActionType(QString value) : m_value(std::move(value)) {}
    bool equals(const QString &text) const { return m_value.toUpper() == text.toUpper(); }
    QString m_value;
};

// One follow-up action queued on a worksheet, run after the next finished step run.
struct FutureAction {
    explicit FutureAction(FutureActionType future_action_type_,
                          std::optional<QVariantMap> extra_params_ = std::nullopt)
        : future_action_type(std::move(future_action_type_)), extra_params(std::move(extra_params_))
    {
    }
    FutureActionType future_action_type;
    std::optional<QVariantMap> extra_params;
};

} // namespace velmora
