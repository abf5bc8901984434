#include "core/base/cron_validator.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>

#include <array>

namespace velmoracore {

namespace {

struct FieldRule {
    const char *what;
    int low;
    int high;
    QStringList names; // names[i] stands for low + i
};

const std::array<FieldRule, 5> &field_rules()
{
    static const std::array<FieldRule, 5> rules{{
        {"minute", 0, 59, {}},
        {"hour", 0, 23, {}},
        {"day of month", 1, 31, {}},
        {"month", 1, 12, {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"}},
        {"day of week", 0, 7, {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"}},
    }};
    return rules;
}

// One value of a field: digits in range, or one of the field's names in any case.
bool parse_value(const QString &text, const FieldRule &rule, int &value, QString &why)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (digits.match(text).hasMatch()) {
        value = text.toInt();
        if (value < rule.low || value > rule.high) {
            why = QStringLiteral("%1: %2 is outside %3-%4").arg(QLatin1String(rule.what), text).arg(rule.low).arg(rule.high);
            return false;
        }
        return true;
    }
    const int named = int(rule.names.indexOf(text.toUpper()));
    if (named >= 0) {
        value = rule.low + named;
        return true;
    }
    why = QStringLiteral("%1: '%2' is not a value").arg(QLatin1String(rule.what), text);
    return false;
}

bool parse_item(const QString &item, const FieldRule &rule, QString &why)
{
    if (item.isEmpty()) {
        why = QStringLiteral("%1: empty item").arg(QLatin1String(rule.what));
        return false;
    }
    QString base = item;
    const qsizetype slash = item.indexOf(u'/');
    bool stepped = false;
    if (slash >= 0) {
        static const QRegularExpression step_digits(QStringLiteral("^[0-9]{1,9}$"));
        const QString step = item.mid(slash + 1);
        if (!step_digits.match(step).hasMatch() || step.toInt() < 1) {
            why = QStringLiteral("%1: step '%2' is not a whole number of at least 1").arg(QLatin1String(rule.what), step);
            return false;
        }
        base = item.left(slash);
        stepped = true;
    }
    if (base == QLatin1String("*"))
        return true;
    const qsizetype dash = base.indexOf(u'-');
    if (dash < 0) {
        int v = 0;
        if (!parse_value(base, rule, v, why))
            return false;
        if (stepped) {
            why = QStringLiteral("%1: a step follows only '*' or a range").arg(QLatin1String(rule.what));
            return false;
        }
        return true;
    }
    int from = 0, to = 0;
    if (!parse_value(base.left(dash), rule, from, why) || !parse_value(base.mid(dash + 1), rule, to, why))
        return false;
    if (from > to) {
        why = QStringLiteral("%1: range '%2' runs backwards").arg(QLatin1String(rule.what), base);
        return false;
    }
    return true;
}

} // namespace

bool CronValidator::is_valid(const QString &text, QString *reason)
{
    static const QStringList presets{QStringLiteral("@once"),   QStringLiteral("@hourly"),  QStringLiteral("@daily"),
                                     QStringLiteral("@weekly"), QStringLiteral("@monthly"), QStringLiteral("@yearly")};
    QString why;
    const auto refuse = [&](const QString &w) {
        if (reason)
            *reason = w;
        return false;
    };
    if (presets.contains(text))
        return true;
    if (text.startsWith(u'@'))
        return refuse(QStringLiteral("'%1' is not a preset").arg(text));
    static const QRegularExpression edge_blank(QStringLiteral("^[ \\t]|[ \\t]$"));
    if (text.isEmpty() || edge_blank.match(text).hasMatch())
        return refuse(QStringLiteral("blanks before or after the fields"));
    static const QRegularExpression separator(QStringLiteral("[ \\t]+"));
    const QStringList fields = text.split(separator);
    if (fields.size() != 5)
        return refuse(QStringLiteral("%1 fields where five are needed").arg(fields.size()));
    for (qsizetype i = 0; i < 5; ++i)
        for (const QString &item : fields.at(i).split(u','))
            if (!parse_item(item, field_rules().at(size_t(i)), why))
                return refuse(why);
    return true;
}

} // namespace velmoracore
