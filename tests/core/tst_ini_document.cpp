/*
 * Feeds short INI texts to IniDocument and compares what it then holds with the expected sections,
 * keys and values. The table rows go through dump(), which flattens a parsed document, or the
 * parser's error, into one string, so a single comparison covers order, names and values. Two more
 * tests use the document directly: one for values inherited from DEFAULT, one for writing a
 * document out and reading it back. Each test builds its own documents, so none depends on another
 * having run.
 */
#include "core/base/ini_document.h"

#include <QTest>

using namespace velmoracore;

namespace {
// "section|key=value" lines in document order ("\n" in values as "\\n"), or "error: <message>".
QString dump(const QByteArray &text)
{
    IniDocument doc;
    QString error;
    if (!doc.parse(text, &error))
        return QStringLiteral("error: ") + error;
    QStringList out;
    // sections() leaves DEFAULT out, so it is asked for separately and put first, wherever it
    // stood in the text.
    QStringList names = doc.sections();
    if (doc.has_section(QString::fromLatin1(IniDocument::DEFAULT_SECTION)))
        names.prepend(QString::fromLatin1(IniDocument::DEFAULT_SECTION));
    // keys() gives a section's own keys, not the inherited ones: in the row where DEFAULT repeats,
    // s shows b alone. A section without keys leaves no trace in the result.
    for (const QString &s : names)
        for (const QString &k : doc.keys(s))
            out << s + QLatin1Char('|') + k + QLatin1Char('=')
                    + doc.get(s, k).value().replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return out.join(QLatin1Char(';'));
}
} // namespace

// The reading rules are Python's configparser's (RawConfigParser, strict): AWS's credential and
// config files are written for it.
class TstIniDocument : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void configparser_rules_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        // In "B: x=y" the colon comes first and splits the line, so the equals sign stays in the
        // value. "d =" gives an empty value, not an error.
        QTest::newRow("delimiters, first one wins")
            << QByteArray("[s]\na = 1\nB: x=y\nc=u:v\nd =\n") << "s|a=1;s|b=x=y;s|c=u:v;s|d=";
        QTest::newRow("comments whole-line only, indented too")
            << QByteArray("# top\n[s]\n  ; note\na = 1 # kept\n") << "s|a=1 # kept";
        // "max = 20" is indented deeper than s3, so it joins the value despite its equals sign.
        // The comment line vanishes, while the blank line stays as an empty line because more text
        // follows it.
        QTest::newRow("continuation deeper than its key")
            << QByteArray("[s]\ns3 =\n  max = 20\n  # skipped\n\n  more\nnext = 2\n")
            << "s|s3=\\nmax = 20\\n\\nmore;s|next=2";
        QTest::newRow("trailing blank lines of a value dropped")
            << QByteArray("[s]\na = 1\n\n\n[t]\nb = 2\n") << "s|a=1;t|b=2";
        QTest::newRow("same indent is a new key")
            << QByteArray("[s]\n  a = 1\n  b = 2\n") << "s|a=1;s|b=2";
        QTest::newRow("section names keep case and spaces, keys do not")
            << QByteArray("[Profile Dev]\nAWS_Access_Key_ID = K\n[ x ]\nk=v\n")
            << "Profile Dev|aws_access_key_id=K; x |k=v";
        // The name runs to the last bracket, giving "a]b", and the text after that bracket is
        // ignored.
        QTest::newRow("header up to its last bracket")
            << QByteArray("[a]b] trailing\nk = v\n") << "a]b|k=v";
        QTest::newRow("CRLF and BOM") << QByteArray("\xEF\xBB\xBF[s]\r\nk = v\r\n") << "s|k=v";
        QTest::newRow("DEFAULT may repeat")
            << QByteArray("[DEFAULT]\na = 1\n[s]\nb = 2\n[DEFAULT]\nc = 3\n")
            << "DEFAULT|a=1;DEFAULT|c=3;s|b=2";
        QTest::newRow("duplicate section") << QByteArray("[s]\na=1\n[t]\n[s]\n")
                                           << "error: line 4: section \"s\" appears twice";
        // Keys are lowered before they are compared, so Key and key collide, and the message shows
        // the lowered form.
        QTest::newRow("duplicate key, any case") << QByteArray("[s]\nKey=1\nkey = 2\n")
                                                 << "error: line 3: option \"key\" appears twice in section \"s\"";
        QTest::newRow("key without value") << QByteArray("[s]\nflag\n")
                                           << "error: line 2: expected \"key = value\"";
        // The indented line follows a header, so there is no value for it to continue and it is
        // read as a key line with nothing before the delimiter.
        QTest::newRow("empty key") << QByteArray("[s]\n = 1\n") << "error: line 2: expected \"key = value\"";
        QTest::newRow("value before any section") << QByteArray("a = 1\n[s]\n")
                                                  << "error: line 1: a value stands before the first section header";
        QTest::newRow("no interpolation") << QByteArray("[s]\na = %(b)s $x 100%\n") << "s|a=%(b)s $x 100%";
    }
    void configparser_rules()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        QCOMPARE(dump(text), expected);
    }

    void default_values_are_inherited()
    {
        IniDocument doc;
        // Lower-case [default] is an ordinary section, distinct from DEFAULT. It has no keys of
        // its own, so its region can only come from DEFAULT, while profile a overrides it.
        QVERIFY(doc.parse("[DEFAULT]\nregion = eu-west-1\n[default]\n[profile a]\nregion = us-east-1\n"));
        QCOMPARE(doc.sections(), (QList<QString>{QStringLiteral("default"), QStringLiteral("profile a")}));
        QCOMPARE(doc.get(QStringLiteral("default"), QStringLiteral("region")).value(), QStringLiteral("eu-west-1"));
        QCOMPARE(doc.get(QStringLiteral("profile a"), QStringLiteral("region")).value(), QStringLiteral("us-east-1"));
        // Inheritance needs an existing section: an unknown one gives no value, although DEFAULT
        // has the key.
        QVERIFY(!doc.get(QStringLiteral("missing"), QStringLiteral("region")).has_value());
    }

    void round_trip_keeps_values()
    {
        IniDocument doc;
        // The value has a blank line in the middle. Continuation lines must be written indented,
        // or "c" would be read back as a line without a delimiter and the second parse would fail.
        QVERIFY(doc.parse("[s]\nmulti = a\n  b\n\n  c\nplain = 1\n"));
        IniDocument again;
        QVERIFY(again.parse(doc.serialize()));
        QCOMPARE(again.get(QStringLiteral("s"), QStringLiteral("multi")).value(), QStringLiteral("a\nb\n\nc"));
    }
};

QTEST_GUILESS_MAIN(TstIniDocument)
#include "tst_ini_document.moc"
