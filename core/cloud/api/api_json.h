/*
 * Turns C++ values into QJsonValue and back through two overload sets, to_jv and from_jv. For a
 * record, to_jv makes a Writer and from_jv a Reader, and the record's visit() hands that visitor
 * its listed names with their fields. The visitor calls the overload for the field's type, so
 * nested records, lists and optionals recurse. A field of a new type needs a pair of overloads,
 * declared before the visitors that use them.
 */
#pragma once

// Field-by-field JSON conversion of the Cloud Worker records. A record lists its fields once,
// in visit(); the writer and the reader below walk that list. A key missing from the JSON
// leaves the field at its default, so records of older versions read.

#include "core/base/op_result.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <concepts>
#include <optional>

namespace velmoracore::api_json {

class Writer;
class Reader;

// The probe is a non-const value, so a record's ordinary non-const visit() satisfies it.
template <class T>
concept Visitable = requires(T t, Writer &w) { t.visit(w); };

// Declared ahead because the optional and list templates below call these for records, whose own
// namespace does not lead argument-dependent lookup here.
template <Visitable T>
QJsonValue to_jv(const T &v);
template <Visitable T>
QJsonValue to_jv(const QList<T> &v);
template <Visitable T>
void from_jv(const QJsonValue &j, T &v);
template <Visitable T>
void from_jv(const QJsonValue &j, QList<T> &v);

inline QJsonValue to_jv(const QString &v) { return v; }
inline QJsonValue to_jv(bool v) { return v; }
inline QJsonValue to_jv(int v) { return v; }
inline QJsonValue to_jv(qint64 v) { return v; }
inline QJsonValue to_jv(double v) { return v; }
inline QJsonValue to_jv(const QStringList &v) { return QJsonArray::fromStringList(v); }
inline QJsonValue to_jv(const QVariantMap &v) { return QJsonObject::fromVariantMap(v); }
inline QJsonValue to_jv(const QVariantList &v) { return QJsonArray::fromVariantList(v); }
inline QJsonValue to_jv(const QDateTime &v) { return v.toString(Qt::ISODateWithMs); }
inline QJsonValue to_jv(const OPResult &v) { return v.to_json(); }
inline QJsonValue to_jv(const QList<int> &v)
{
    QJsonArray a;
    for (int i : v)
        a.append(i);
    return a;
}
template <class T>
QJsonValue to_jv(const std::optional<T> &v)
{
    return v ? to_jv(*v) : QJsonValue(QJsonValue::Null);
}
template <Visitable T>
QJsonValue to_jv(const QList<T> &v)
{
    QJsonArray a;
    for (const T &e : v)
        a.append(to_jv(e));
    return a;
}

// The scalar readers do not keep a field's default when the key is present with another type: a
// null or a text for an int field gives 0, even where the record's default is 100. So does a
// number that is not whole, such as 2.5.
inline void from_jv(const QJsonValue &j, QString &v) { v = j.toString(); }
inline void from_jv(const QJsonValue &j, bool &v) { v = j.toBool(); }
inline void from_jv(const QJsonValue &j, int &v) { v = j.toInt(); }
inline void from_jv(const QJsonValue &j, qint64 &v) { v = j.toInteger(); }
inline void from_jv(const QJsonValue &j, double &v) { v = j.toDouble(); }
inline void from_jv(const QJsonValue &j, QStringList &v)
{
    v.clear();
    for (const auto &e : j.toArray())
        v.append(e.toString());
}
inline void from_jv(const QJsonValue &j, QVariantMap &v) { v = j.toObject().toVariantMap(); }
inline void from_jv(const QJsonValue &j, QVariantList &v) { v = j.toArray().toVariantList(); }
inline void from_jv(const QJsonValue &j, QDateTime &v) { v = QDateTime::fromString(j.toString(), Qt::ISODateWithMs); }
inline void from_jv(const QJsonValue &j, OPResult &v) { v = OPResult::from_json(j.toObject()); }
inline void from_jv(const QJsonValue &j, QList<int> &v)
{
    v.clear();
    for (const auto &e : j.toArray())
        v.append(e.toInt());
}
template <class T>
void from_jv(const QJsonValue &j, std::optional<T> &v)
{
    // The writer stores an empty optional as null, so null clears the field, while 0 or an empty
    // text gives a set one.
    if (j.isNull() || j.isUndefined()) {
        v.reset();
        return;
    }
    T t{};
    from_jv(j, t);
    v = std::move(t);
}
template <Visitable T>
void from_jv(const QJsonValue &j, QList<T> &v)
{
    v.clear();
    for (const auto &e : j.toArray()) {
        T t{};
        from_jv(e, t);
        v.append(std::move(t));
    }
}

class Writer {
public:
    QJsonObject obj;
    template <class T>
    void operator()(const char *key, const T &value)
    {
        obj.insert(QLatin1String(key), to_jv(value));
    }
};

class Reader {
public:
    explicit Reader(const QJsonObject &o) : obj(o) {}
    const QJsonObject &obj;
    template <class T>
    void operator()(const char *key, T &value)
    {
        const auto it = obj.constFind(QLatin1String(key));
        if (it != obj.constEnd())
            from_jv(*it, value);
    }
};

template <Visitable T>
QJsonValue to_jv(const T &v)
{
    Writer w;
    // visit() is non-const because the reader fills fields through it; the writer takes them by
    // const reference, so the record does not change.
    const_cast<T &>(v).visit(w);
    return w.obj;
}

template <Visitable T>
void from_jv(const QJsonValue &j, T &v)
{
    Reader r(j.toObject());
    v.visit(r);
}

} // namespace velmoracore::api_json
