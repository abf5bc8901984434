// Text of every script pasted into every field kind, and a long one edited whole by F2, with
// the fonts the machine has and (run again with VELMORA_TEST_ONLY_FONTS naming a folder of fonts)
// with none that draws the script: each is held whole and drawn, a missing glyph as the font's
// box, and nothing ends the program.
#include "bounded_field.h"
#include "app/bounded_text/text_bounds.h"
#include "app/bounded_text/value_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QTest>

using namespace velmora;

namespace {

// Clusters of the scripts users have pasted: a Devanagari conjunct with its vowel sign (four
// code points, one cluster), a keycap, a flag, a family joined by ZWJ, a letter under a pile of
// combining marks, Arabic joined letters with a lam-alef, CJK.
const QList<std::pair<const char *, QString>> &scripts()
{
    static const QList<std::pair<const char *, QString>> list{
        {"Devanagari conjunct", QString::fromUtf8("क्षि")},
        {"Devanagari words", QString::fromUtf8("नमस्ते दुनिया श्री ")},
        {"keycap", QString::fromUtf8("1\u20E3")},
        {"flag", QString::fromUtf8("🇮🇳")},
        {"ZWJ family", QString::fromUtf8("👨\u200D👩\u200D👧\u200D👦")},
        {"Zalgo", QString::fromUtf8("Z\u0351\u036B\u0343\u036A\u0302\u036B\u033D\u034F\u0334\u0319\u0324\u031E\u0349\u035A")},
        {"Arabic", QString::fromUtf8("لا إله مرحبا ")},
        {"CJK", QString::fromUtf8("漢字かな한글")},
    };
    return list;
}

QString repeated_to(const QString &unit, qsizetype clusters)
{
    return unit.repeated(std::max<qsizetype>(1, clusters / std::max<qsizetype>(1, TextBounds::clusters(unit))));
}

// A fontconfig of one folder of fonts, set before the application object reads any.
void only_fonts_from(const QByteArray &folder)
{
    const QString dir = QDir::tempPath() + QStringLiteral("/only-fonts");
    QDir().mkpath(dir + QStringLiteral("/cache"));
    QFile conf(dir + QStringLiteral("/fonts.conf"));
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(conf.fileName()));
    conf.write("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n<dir>" + folder +
               "</dir>\n<cachedir>" + QFile::encodeName(dir) + "/cache</cachedir>\n</fontconfig>\n");
    conf.close();
    qputenv("FONTCONFIG_FILE", QFile::encodeName(conf.fileName()));
}

using Field = velmoratest::BoundedField;

} // namespace

class TstEveryScript : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Run on fonts of one folder, no font of the machine draws these scripts: the test is
        // of the box Qt draws for a missing glyph.
        if (!qEnvironmentVariableIsEmpty("VELMORA_TEST_ONLY_FONTS")) {
            for (const auto system : {QFontDatabase::Devanagari, QFontDatabase::Arabic, QFontDatabase::SimplifiedChinese})
                QVERIFY2(QFontDatabase::families(system).isEmpty(),
                         qPrintable(QFontDatabase::families(system).join(QStringLiteral(", "))));
            QVERIFY(!QFontDatabase::families().isEmpty());
        }
        qInfo("fonts for Devanagari: %s", qPrintable(QFontDatabase::families(QFontDatabase::Devanagari).join(QStringLiteral(", "))));
    }

    void pastes_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        for (const QString &field : velmoratest::bounded_field_kinds())
            for (const auto &[name, unit] : scripts()) {
                QTest::addRow("%s, %s, once", qPrintable(field), name) << field << unit;
                // Past what a line edit lays out: shown in part, and F2 opens the box.
                QTest::addRow("%s, %s, 3,000 clusters", qPrintable(field), name) << field << repeated_to(unit, 3'000);
            }
    }

    // Ctrl+V after a click, a paint, and for a field holding more than it lays out, F2 and a
    // paint of the box that edits it whole: the field holds the text as pasted.
    void pastes()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        Field f(field);
        QVERIFY(f.show());
        QVERIFY(f.click());
        QApplication::clipboard()->setText(text);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        if (auto *value_box = qobject_cast<ValueEdit *>(f.box))
            QTRY_VERIFY(!value_box->loading());
        f.top()->grab();
        const QString held = f.held();
        // A plain text box of Qt's own takes a paste whole or refuses it with a word.
        if (f.box && !qobject_cast<ValueEdit *>(f.box) && held.isEmpty()) {
            QVERIFY2(!f.word().isEmpty(), "refused without a word");
            return;
        }
        QCOMPARE(held.size(), text.size());
        QVERIFY(held == text);
        if (!f.edit || !TextBounds::shows_in_part(f.edit))
            return;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F2);
        QDialog *box = nullptr;
        QTRY_VERIFY((box = f.top()->findChild<QDialog *>(QStringLiteral("text_bound_value_box"))) && box->isVisible());
        auto *whole = box->findChild<ValueEdit *>();
        QVERIFY(whole);
        QTRY_VERIFY(!whole->loading());
        box->grab();
        QVERIFY(whole->value() == text);
        // Typed at its end, the value is the paste and the key.
        QTRY_COMPARE(QApplication::focusWidget(), whole);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("!"));
        box->grab();
        QVERIFY(whole->value() == text + QLatin1Char('!'));
        box->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QVERIFY(f.edit->text() == text + QLatin1Char('!'));
    }
};

int main(int argc, char **argv)
{
    if (const QByteArray folder = qgetenv("VELMORA_TEST_ONLY_FONTS"); !folder.isEmpty())
        only_fonts_from(folder);
    int rc = 0;
    {
        QApplication app(argc, argv);
        TstEveryScript test;
        rc = QTest::qExec(&test, argc, argv);
    }
    return velmoracore::end_threads(rc);
}

#include "tst_cv_every_script.moc"
