#include "core/cloud/model_conf_parser.h"

#include <QSet>

namespace velmoracore {

ModelConfParser::ModelConfParser(const QString &path_, const QString &text) : path(path_)
{
    QString section;
    QSet<QString> seen;
    int line_no = 0;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        ++line_no;
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            m_problems << QStringLiteral("line %1 is not \"key = value\"").arg(line_no);
            continue;
        }
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (section == QLatin1String("features")) {
            if (seen.contains(key)) {
                m_problems << QStringLiteral("the feature %1 is named twice").arg(key);
                continue;
            }
            seen.insert(key);
            features_list << key;
            features_help_list << value;
        } else if (section == QLatin1String("model")) {
            const QString k = key.toLower();
            if (k == QLatin1String("name"))
                name = value;
            else if (k == QLatin1String("description") || k == QLatin1String("desc"))
                desc = value;
            else if (k == QLatin1String("contact"))
                contact = value;
            else if (k == QLatin1String("problem_type"))
                problem_type = value;
            else if (k == QLatin1String("predicted_label_name"))
                predicted_label_name = value;
        }
    }
}

QString ModelConfParser::verify_model_conf() const
{
    QStringList problems = m_problems;
    if (name.isEmpty())
        problems.prepend(QStringLiteral("the [model] section names no model (name = ...)"));
    if (features_list.isEmpty() && !problem_type.toUpper().contains(QLatin1String("TIME")))
        problems << QStringLiteral("the [features] section lists no feature");
    return problems.join(QStringLiteral("; "));
}

} // namespace velmoracore
