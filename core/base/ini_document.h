#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace velmoracore {

// An INI document that keeps the order of sections and keys, read by the rules of Python's
// configparser without interpolation. Keys are case-insensitive (stored lower-case), section
// names are not; "key = value" and "key: value" lines, whole-line "#" and ";" comments, and
// continuation lines indented deeper than their key are read; every section inherits the
// values of [DEFAULT]; a section or key given twice makes the text damaged.
class IniDocument {
public:
    static constexpr const char *DEFAULT_SECTION = "DEFAULT";

    // Fills the document from UTF-8 text. On a damaged text the document is left empty
    // and the reason (with its line number) goes to error.
    bool parse(const QByteArray &text, QString *error = nullptr);
    QByteArray serialize() const;

    bool has_section(const QString &section) const;
    void add_section(const QString &section);
    bool has_option(const QString &section, const QString &key) const;
    std::optional<QString> get(const QString &section, const QString &key) const;
    // Sets a value; the section is created when missing.
    void set(const QString &section, const QString &key, const QString &value);
    bool remove_option(const QString &section, const QString &key);

    // The sections in file order, [DEFAULT] left out.
    QList<QString> sections() const;
    QList<QString> keys(const QString &section) const;
    bool is_empty() const { return m_sections.isEmpty(); }
    void clear() { m_sections.clear(); }

private:
    struct Section {
        QString name;
        QList<std::pair<QString, QString>> values;
    };
    Section *find(const QString &section);
    const Section *find(const QString &section) const;

    QList<Section> m_sections;
};

} // namespace velmoracore
