// The Python literal reader against Debian's Python on the same texts.
#include "core/data/code/python_literal.h"
#include "support/test_waits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <cmath>

using namespace velmoracore;

namespace {

// Each text goes both to Python and to parse_python_literal, and the answers are paired by index.
// No expected value is written here, so a new entry needs no other change. The C++ escapes are
// undone first: '\0\101\1234\7' is what both readers see, and as an octal escape takes at most
// three digits, \1234 is S followed by 4.
const QStringList kLiterals{
    "'a'", "\"a\"", "'''a\nb'''", "\"\"\"x\"y\"\"\"", "'it\\'s'", "r'\\n\\d'", "R\"\\\"\"", "u'x'", "U'x'",
    "'\\a\\b\\f\\n\\r\\t\\v\\\\\\'\\\"'", "'\\0\\101\\1234\\7'", "'\\x41\\u00e9\\U0001F600'", "'\\q\\ '",
    "'a\\\nb'", "'é€😀'", "b'\\x00\\xff\\101\\n'", "rb'\\x00'", "Br'a\\'", "b'a' b\"b\"", "'a' 'b' \"c\"",
    "'''\\\n'''", "'a' \\\n 'b'",
    "0", "00", "0_0", "123", "1_000_000", "0x1F", "0XfF", "0o17", "0b1011", "0b_1", "9223372036854775807",
    "1.5", "1.", ".5", "1e10", "1E-5", "1.e3", "1_0.0_1e1_0", "1e999", "0.1", "2j", "1.5J", "0123j", "00.5",
    "-1", "+1", "-1.5", "- 2", "-2j", "1+2j", "1-2j", "-1.5+0.5j", "1+2", "1j+2j", "--1", "-(1)",
    "True", "False", "None", "...",
    "[]", "[1, 'a', None]", "[1, [2, [3]],]", "()", "(1,)", "(1)", "((1, 2), 3)", "1, 2", "1,",
    "{}", "{'a': 1, 'b': [2]}", "{1: 'a', 1.0: 'b', True: 'c'}", "{'k': {'n': (1, 2)}}", "{'a': 1,}",
    "  1", "\t[1]", "1\n", "(1,\n 2)", "[1, # note\n 2]",
    // not literals
    "x", "f'a'", "'a' f'b'", "len('a')", "1 if 1 else 2", "[x]", "{**{}}", "a.b", "[i for i in []]", "'a' + 'b'",
    "lambda: 1", "1 + 1", "not True",
    // not Python
    "", "'abc", "'''abc", "(1", "[1, 2", "1)", "[1)", "b'é'", "'a' b'b'", "0123", "1__0", "1_", "0x", "1a",
    "'\\x4'", "'\\u12'", "'\\U00110000'", "1 2", "1\n2", "$", "€", "\\ 1", "[1,,2]"};

// Whole module texts for parse_python_assignments, compared in the same way. They mix target
// forms, nested blocks, line joins and line ends, and close with texts that Python refuses.
const QStringList kModules{
    "a = 1\nb = 'x'\n", "a = None", "a = -1\nb = (2)\nc = [1]\nd = f'x'\ne = g(1)\nf = h\n",
    "a = 'x' 'y'\nb = b'z'\nc = 2j\nd = ...\n", "a = b = 1", "a = 1, 2", "a: int = 1", "a += 1",
    "if True:\n    a = 1\nb = 2\n", "if x: a = 1\nb = 3", "a = 1; b = 2", "a = 1\na = 2", "# only\n# comments\n",
    "", "\n\n", "a.b = 1\nc[0] = 2\n(d) = 3\n[e] = 4\n", "def f(x=1):\n    y = 2\n    return x\nz = 3\n",
    "f = lambda x=1: x\n", "a = (\n  1,\n  2)\n", "a = 1 # note\n", "class C:\n  a = 1\n\n  b = 2\nc = 4",
    "x = {'k': [1, (2,)], 'n': None}\n", "match = 1\ncase = 2\n", "a = True\r\nb = False\r\n", "a = \\\n 5\n",
    "a = 1 if c else 2\n", "a = 1if 1 else 2\n", "for i in []:\n    pass\nelse:\n    q = 1\nr = 2\n",
    // not Python
    "a = 'x", "a = (1,\nb = 2\n", "  a = 1\n", "a = 1\n  b = 2\n", "if x:\nb = 1\n",
    "if x:\n        a = 1\n    b = 2\n", "if x:\n", "a = '''x\n", "a = 1 ]", "a = é€", "a = 'x' b'y'\n"};

// One answer for each text sent, in the order sent. An answer is an object with either "ok",
// holding the tagged value, or "error", holding the name of the Python exception.
struct PyAnswer {
    QJsonArray literals;
    QJsonArray modules;
};

// Sends both lists as one JSON object to a single Python process and reads one object back, so the
// interpreter starts once for the whole test program.
PyAnswer ask_python()
{
    QProcess p;
    p.start("/usr/bin/python3", {VELMORA_TEST_SOURCE_DIR "/literal_reference.py"});
    QJsonObject request{{"literals", QJsonArray::fromStringList(kLiterals)}, {"modules", QJsonArray::fromStringList(kModules)}};
    p.write(QJsonDocument(request).toJson());
    // Closing standard input marks the end of the request; a script that reads to the end of its
    // input would otherwise wait for more.
    p.closeWriteChannel();
    p.waitForFinished(velmora_test::wait_ms());
    // Without Python's answers there is nothing to compare with, so the whole program stops here
    // and shows the script's error text.
    if (p.exitCode() != 0)
        qFatal("%s", p.readAllStandardError().constData());
    // Output that is not JSON, or lacks a key, turns into empty arrays here; the size checks at
    // the start of the two comparing tests then fail.
    const QJsonObject o = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    return {o["literals"].toArray(), o["modules"].toArray()};
}

// Floats travel as text because JSON has no infinity or NaN: 1e999 is infinity in Python, and
// strtod reads "inf" and "nan". A plain JSON number would be read as 0 here, since toString gives
// an empty string for it.
double py_float(const QJsonValue &v) { return std::strtod(v.toString().toLatin1().constData(), nullptr); }

// Exact, with no tolerance, as both sides must round a literal to the same double. NaN counts as
// equal to NaN. The sign of zero is not told apart, so the real part of -2j, which is -0.0 in
// Python, also matches 0.0.
bool same_double(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Whether our value is the one Python answered (its tagged form from literal_reference.py).
bool matches(const PyValue &v, const QJsonArray &py)
{
    // The tag comes first and the payload after it: one element for most kinds, two for a complex
    // number, none for None and Ellipsis.
    const QString tag = py[0].toString();
    using K = PyValue::Kind;
    // Compares members in order and calls matches again for nested lists and tuples. The size test
    // comes first so that both indexes stay in range.
    auto items = [&](const QList<PyValue> &mine) {
        const QJsonArray theirs = py[1].toArray();
        if (mine.size() != theirs.size())
            return false;
        for (int i = 0; i < mine.size(); ++i)
            if (!matches(mine[i], theirs[i].toArray()))
                return false;
        return true;
    };
    // The tag has to fit the kind before the values are looked at, so 1, 1.0 and True do not pass
    // for one another although Python calls them equal.
    switch (v.kind) {
    case K::None: return tag == "none";
    case K::Ellipsis: return tag == "ellipsis";
    case K::Bool: return tag == "bool" && py[1].toBool() == v.b;
    // Integers are compared as decimal text, because a double would round 9223372036854775807 up
    // by one.
    case K::Int: return tag == "int" && py[1].toString() == QString::number(v.i);
    case K::Float: return tag == "float" && same_double(py_float(py[1]), v.real);
    case K::Complex: return tag == "complex" && same_double(py_float(py[1]), v.real) && same_double(py_float(py[2]), v.imag);
    case K::Str: return tag == "str" && py[1].toString() == v.str;
    // Bytes are compared as lower-case hex, which toHex writes: b'\x00\xff\101\n' gives 00ff410a.
    case K::Bytes: return tag == "bytes" && py[1].toString() == QString::fromLatin1(v.bytes.toHex());
    case K::List: return tag == "list" && items(v.items);
    case K::Tuple: return tag == "tuple" && items(v.items);
    // Neither list of texts holds a set, so reading one as a set is a mismatch. Sets have their
    // own checks in values_python_cannot_print_here.
    case K::Set: return false;
    // Entries are compared in order, key and value both. Python keeps the first of equal keys with
    // the last value, so {1: 'a', 1.0: 'b', True: 'c'} has to come out as the single entry 1: 'c'.
    case K::Dict: {
        const QJsonArray theirs = py[1].toArray();
        if (tag != "dict" || theirs.size() != v.entries.size())
            return false;
        for (int i = 0; i < theirs.size(); ++i)
            if (!matches(v.entries[i].first, theirs[i][0].toArray()) || !matches(v.entries[i].second, theirs[i][1].toArray()))
                return false;
        return true;
    }
    }
    return false;
}

} // namespace

// The answers are fetched once into py and then only read by the two comparing tests; the other
// tests carry their expected results themselves.
class tst_PythonLiteral : public QObject {
    Q_OBJECT
    PyAnswer py;

private Q_SLOTS:
    // Qt Test calls this once before the first test, so py is filled by the time a test reads it.
    void initTestCase() { py = ask_python(); }

    void literals_read_as_python_reads_them()
    {
        // Equal sizes make it right to pair text and answer by index below.
        QCOMPARE(py.literals.size(), kLiterals.size());
        for (int i = 0; i < kLiterals.size(); ++i) {
            const QString text = kLiterals[i];
            const QJsonObject answer = py.literals[i].toObject();
            QString mine;
            // A text passes when both sides give the same value or the same exception type. The
            // wording of the error is not compared here.
            try {
                const PyValue v = parse_python_literal(text);
                if (answer.contains("ok") && matches(v, answer["ok"].toArray()))
                    continue;
                // Also reached when Python refused the text but our reader gave a value; the
                // answer printed below tells the two cases apart.
                mine = "a different value";
            } catch (const PythonSyntaxError &e) {
                if (answer["error"].toString() == "SyntaxError")
                    continue;
                mine = e.message();
            } catch (const ValueError &e) {
                // ValueError stands for text that is Python but not a literal, such as a name or a
                // call.
                if (answer["error"].toString() == "ValueError")
                    continue;
                mine = e.message();
            }
            // QFAIL leaves the function, so the first mismatch ends the test and later texts are
            // not tried.
            QFAIL(qPrintable(QStringLiteral("%1: Python %2, ours %3").arg(text, QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)), mine)));
        }
    }

    void assignments_read_as_python_reads_them()
    {
        QCOMPARE(py.modules.size(), kModules.size());
        for (int i = 0; i < kModules.size(); ++i) {
            const QString text = kModules[i];
            const QJsonObject answer = py.modules[i].toObject();
            QString mine;
            try {
                QJsonArray named;
                // Only assignments with a name are compared, so those without one are dropped
                // before the counts are checked.
                QList<PyAssignment> found;
                for (const PyAssignment &a : parse_python_assignments(text))
                    if (!a.name.isEmpty())
                        found.append(a);
                const QJsonArray theirs = answer["ok"].toArray();
                // Once same is false the loop stops, which also keeps k within Python's list when
                // the counts differ.
                bool same = answer.contains("ok") && theirs.size() == found.size();
                for (int k = 0; same && k < found.size(); ++k) {
                    const QJsonArray t = theirs[k].toArray();
                    // JSON null means that there is no value to compare. A literal None arrives as
                    // an array tagged "none", so a = None is kept apart from a = g(1).
                    same = t[0].toString() == found[k].name && t[1].toBool() == found[k].is_constant &&
                           t[2].isNull() == !found[k].value.has_value() &&
                           (!found[k].value || matches(*found[k].value, t[2].toArray()));
                }
                if (same)
                    continue;
                // For the failure text only: a constant named a that has a value shows as [a 1 1].
                for (const PyAssignment &a : found)
                    mine += QStringLiteral("[%1 %2 %3]").arg(a.name).arg(a.is_constant).arg(a.value.has_value());
            } catch (const PythonSyntaxError &e) {
                // Only a syntax error is expected as an exception here. A value that cannot be
                // read leaves its assignment without a value instead, as
                // values_python_cannot_print_here checks.
                if (answer["error"].toString() == "SyntaxError")
                    continue;
                mine = e.message();
            }
            QFAIL(qPrintable(QStringLiteral("%1: Python %2, ours %3").arg(text, QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)), mine)));
        }
    }

    // Lines and columns count from 1. Which place is named depends on the error: an unclosed
    // string or bracket is placed where it opens, a wrong closer at the closer itself.
    void errors_name_their_place_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");
        QTest::newRow("unclosed quote") << "a = 1\nb = 'x\n" << "unterminated string literal (detected at line 2)" << 2 << 5;
        QTest::newRow("unclosed triple") << "a = '''x\n\n" << "unterminated triple-quoted string literal (detected at line 3)" << 1 << 5;
        QTest::newRow("unclosed bracket") << "a = [1,\n 2\n" << "'[' was never closed" << 1 << 5;
        QTest::newRow("wrong closer") << "a = (1]" << "closing parenthesis ']' does not match opening parenthesis '('" << 1 << 7;
        QTest::newRow("unmatched") << "a = 1)" << "unmatched ')'" << 1 << 6;
        QTest::newRow("unexpected indent") << "a = 1\n  b = 2" << "unexpected indent" << 2 << 3;
        QTest::newRow("bad unindent") << "if x:\n    a = 1\n  b = 2" << "unindent does not match any outer indentation level" << 3 << 3;
        QTest::newRow("no block") << "if x:\nb = 1" << "expected an indented block" << 2 << 1;
        QTest::newRow("leading zero") << "a = 012" << "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers" << 1 << 5;
        // The place is the start of the string literal, column 5, not the faulty escape inside it.
        QTest::newRow("bad hex escape") << "a = 1\nb = 'x\\x4'" << "(unicode error) truncated \\xXX escape" << 2 << 5;
        QTest::newRow("non-ASCII bytes") << "b = b'é'" << "bytes can only contain ASCII literal characters" << 1 << 5;
        QTest::newRow("invalid character") << "a = €" << "invalid character '€' (U+20AC)" << 1 << 5;
        // This character takes two QChars, so the row shows that the message holds the whole
        // character and its full code point, not one half of the pair.
        QTest::newRow("invalid character past U+FFFF") << QString::fromUtf8("a = \U0001F600") << QString::fromUtf8("invalid character '\U0001F600' (U+1F600)") << 1 << 5;
    }

    void errors_name_their_place()
    {
        QFETCH(QString, text);
        QFETCH(QString, what);
        QFETCH(int, line);
        QFETCH(int, column);
        try {
            // The result is dropped, as only the exception matters; the next line is reached only
            // when nothing was thrown.
            parse_python_assignments(text);
            QFAIL("no error");
        } catch (const PythonSyntaxError &e) {
            QCOMPARE(e.what_text, what);
            QCOMPARE(e.line, line);
            QCOMPARE(e.column, column);
            QCOMPARE(e.kind(), QStringLiteral("SyntaxError"));
            QVERIFY(e.message().endsWith(QStringLiteral("(line %1, column %2)").arg(line).arg(column)));
        }
    }

    void values_python_cannot_print_here()
    {
        // Sets keep one of equal members, in written order.
        const PyValue set = parse_python_literal("{1, 'a', 1.0, True}");
        QCOMPARE(set.kind, PyValue::Kind::Set);
        // 1, 1.0 and True are equal in Python, so only 1 and 'a' remain.
        QCOMPARE(set.items.size(), 2);
        // Written as a call, yet accepted as a value, because {} is an empty dict and braces
        // cannot express an empty set.
        QCOMPARE(parse_python_literal("set()").kind, PyValue::Kind::Set);
        // Character names and integers past 64 bits are refused, never guessed.
        QVERIFY_THROWS_EXCEPTION(ValueError, parse_python_literal("'\\N{BULLET}'"));
        // One more than the largest value in kLiterals. Python itself accepts this number, so it
        // cannot stand in the list that must agree with Python.
        QVERIFY_THROWS_EXCEPTION(ValueError, parse_python_literal("9223372036854775808"));
        const QList<PyAssignment> a = parse_python_assignments("a = '\\N{BULLET}'\nb = 1\n");
        QCOMPARE(a.size(), 2);
        QVERIFY(!a[0].value && a[0].is_constant);
        QCOMPARE(a[1].line, 2);
    }
};

QTEST_MAIN(tst_PythonLiteral)
#include "tst_python_literal.moc"
