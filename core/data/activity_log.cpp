#include "core/data/activity_log.h"

#include "core/base/core_conf.h"

#include <QTimeZone>

namespace velmoracore {

namespace {
QString kind_text(Activity::Kind k) { return k == Activity::Kind::COMMENT ? QStringLiteral("comment") : QStringLiteral("system"); }
QString state_text(Activity::State s) {
    switch (s) {
    case Activity::State::SUCCESS: return QStringLiteral("success");
    case Activity::State::ERROR: return QStringLiteral("error");
    default: return QString();
    }
}
Activity make(Activity::Kind k, Activity::State s, const QString &text) {
    Activity a;
    a.kind = k;
    a.state = s;
    a.author = ActivityLog::current_author();
    a.time = QDateTime::currentDateTimeUtc();
    a.text = text;
    return a;
}
} // namespace

QVariantMap Activity::to_dict() const {
    return {{QStringLiteral("kind"), kind_text(kind)},
            {QStringLiteral("state"), state_text(state)},
            {QStringLiteral("author"), author},
            {QStringLiteral("time"), time.toUTC().toString(Qt::ISODateWithMs)},
            {QStringLiteral("text"), text}};
}

Activity Activity::from_dict(const QVariantMap &d) {
    Activity a;
    a.kind = d.value(QStringLiteral("kind")).toString() == QLatin1String("system") ? Kind::SYSTEM : Kind::COMMENT;
    const QString st = d.value(QStringLiteral("state")).toString();
    a.state = st == QLatin1String("success") ? State::SUCCESS : st == QLatin1String("error") ? State::ERROR : State::NONE;
    a.author = d.value(QStringLiteral("author")).toString();
    a.time = QDateTime::fromString(d.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
    if (a.time.isValid())
        a.time = a.time.toUTC();
    a.text = d.value(QStringLiteral("text")).toString();
    return a;
}

QString ActivityLog::current_author() {
    return core_conf_glbl().current_username.value();
}

void ActivityLog::add_comment(const QString &text) {
    m_entries << make(Activity::Kind::COMMENT, Activity::State::NONE, text);
}
void ActivityLog::add_sys_log_success(const QString &text) { m_entries << make(Activity::Kind::SYSTEM, Activity::State::SUCCESS, text); }
void ActivityLog::add_sys_log_err(const QString &text) { m_entries << make(Activity::Kind::SYSTEM, Activity::State::ERROR, text); }

bool ActivityLog::has_others_comment() const {
    const QString me = current_author();
    for (const Activity &a : m_entries)
        if (a.kind == Activity::Kind::COMMENT && a.author != me)
            return true;
    return false;
}

QString ActivityLog::text(bool use_markdown) const {
    QStringList lines;
    if (use_markdown)
        lines << QStringLiteral("# Activity log") << QString();
    for (const Activity &a : m_entries) {
        const QString when = a.time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" UTC");
        QString what;
        if (a.kind == Activity::Kind::COMMENT)
            what = QStringLiteral("Comment");
        else
            what = a.state == Activity::State::ERROR ? QStringLiteral("System (failed)") : QStringLiteral("System");
        if (use_markdown) {
            QString body = a.text;
            body.replace(QLatin1Char('\n'), QStringLiteral("  \n  "));
            lines << QStringLiteral("- **%1** · %2 · *%3*  \n  %4").arg(a.author, when, what, body);
        } else {
            lines << QStringLiteral("[%1] %2 - %3: %4").arg(when, a.author, what, a.text);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QVariantList ActivityLog::to_list() const {
    QVariantList l;
    for (const Activity &a : m_entries)
        l << a.to_dict();
    return l;
}

ActivityLog ActivityLog::from_list(const QVariantList &l) {
    ActivityLog log;
    for (const QVariant &v : l)
        log.m_entries << Activity::from_dict(v.toMap());
    return log;
}

} // namespace velmoracore
