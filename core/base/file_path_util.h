#pragma once

#include <QString>

namespace velmoracore {

// Path helpers shared by the save dialogs and the tasks that write what they chose.
struct FilePathUtil {
    // True when path ends with ext (".csv"), whatever the letter case.
    static bool has_extension(const QString &path, const QString &ext)
    {
        return path.endsWith(ext, Qt::CaseInsensitive);
    }

    // True when the file name (the last component) has an extension: a last dot that is not
    // its last character, with something other than dots before it (".profile" has none).
    static bool has_extension(const QString &path)
    {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QStringView name = QStringView(path).mid(slash + 1);
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot <= 0 || dot == name.size() - 1)
            return false;
        for (qsizetype i = 0; i < dot; ++i)
            if (name[i] != QLatin1Char('.'))
                return true;
        return false;
    }

    // Outside text (a model's or a version's name) made fit to be one component of a file
    // name: separators and control characters become "_", and "." or ".." alone becomes "_",
    // so the name can never lead into another folder.
    static QString file_name_component(const QString &text)
    {
        QString out = text;
        for (QChar &c : out)
            if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
                c = QLatin1Char('_');
        if (out == QLatin1String(".") || out == QLatin1String(".."))
            out = QStringLiteral("_");
        return out;
    }
};

} // namespace velmoracore
