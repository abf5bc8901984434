#include "core/data/code/code_text.h"

#include "core/base/vmr_error.h"
#include "core/data/code/python_literal.h"

#include <QDateTime>
#include <QVariantList>

#include <cmath>

namespace velmoracore {

QString python_string_literal(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('\'');
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'\'': out += QLatin1String("\\'"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        default:
            // Other control and line-separating characters: escaped, so the literal stays one line.
            if (u < 0x20 || u == 0x7f || u == 0x85 || u == 0x2028 || u == 0x2029)
                out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('\'');
    return out;
}

QString python_literal(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return QStringLiteral("None");
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
        return QString::number(v.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
        return QString::number(v.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        if (std::isnan(d))
            return QStringLiteral("float('nan')");
        if (std::isinf(d))
            return d > 0 ? QStringLiteral("float('inf')") : QStringLiteral("float('-inf')");
        QString t = QString::number(d, 'g', 17);
        if (!t.contains(QLatin1Char('.')) && !t.contains(QLatin1Char('e')))
            t += QStringLiteral(".0");
        return t;
    }
    case QMetaType::QString:
        return python_string_literal(v.toString());
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const QVariant &e : v.toList())
            parts << python_literal(e);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case QMetaType::QDateTime:
        return python_string_literal(v.toDateTime().toString(Qt::ISODateWithMs));
    case QMetaType::QByteArray: {
        PyValue b;
        b.kind = PyValue::Kind::Bytes;
        b.bytes = v.toByteArray();
        return py_value_repr(b);
    }
    default:
        if (v.metaType() == QMetaType::fromType<PyValue>())
            return py_value_repr(v.value<PyValue>());
        throw ValueError(QStringLiteral("A value of type %1 cannot be written as a Python value").arg(QString::fromLatin1(v.typeName())));
    }
}

QString sql_identifier(const QString &name)
{
    QString out = name;
    out.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

} // namespace velmoracore
