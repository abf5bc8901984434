// Highlighters: what colours each character ends up with, read from the blocks' layouts.
#include "highlight_probe.h"

#include "app/common_visuals/vmr_highlighter.h"
#include "app/common_visuals/vmr_python_highlighter.h"
#include "app/common_visuals/vmr_sql_highlighter.h"
#include "app/runtime_snapshot/app_state.h"

#include <QApplication>
#include <QFont>
#include <QTest>

#include <optional>

using namespace velmora;

namespace {

// Light theme, where the expression highlighter's roles all differ in colour.
const QList<QPair<QChar, QString>> EXPR_LEGEND = {
    {u'o', "Blue"}, {u'b', "darkGray"}, {u's', "darkGreen"}, {u'n', "darkBlue"},
    {u'c', "darkCyan"}, {u'f', "magenta"}, {u'm', "red"}};
// Light theme; strings and numbers share red.
const QList<QPair<QChar, QString>> SQL_LEGEND = {
    {u'k', "darkGreen"}, {u'o', "darkGray"}, {u'b', "gray"}, {u'r', "red"},
    {u'S', "darkOrange"}, {u'c', "darkCyan"}};
// Light theme; keywords and self share green, both string styles share darkGreen.
const QList<QPair<QChar, QString>> PY_LEGEND = {
    {u'k', "green"}, {u'o', "Blue"}, {u'b', "darkGray"}, {u'd', "darkOrange"},
    {u's', "darkGreen"}, {u'c', "darkCyan"}, {u'n', "darkBlue"}};

} // namespace

// Checks the expression, SQL and Python highlighters by the colour each character ends up with. A
// test fills a document, attaches a highlighter and calls rehighlight() so that the formats exist
// at once, without waiting for the event loop. The result is turned into a string with one letter
// per character, taken from the legend of that language, with a dot where no rule coloured the
// text. Where rules overlap, the letter shows which one won, so the rows also pin the order of the
// rules. Block states show what carries over from line to line.
class TestHighlighters : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The legends hold light theme colours, and one test switches to dark, so the flag is reset
    // before each test and data row.
    void init() { runtime_snapshot_glbl().is_dark_mode = false; }

    void expression_data();
    void expression();
    void expression_empty_block_keeps_state();
    void sql_data();
    void sql();
    void sql_comment_is_italic();
    void python_line_data();
    void python_line();
    void python_blocks_data();
    void python_blocks();
    void colours_fixed_at_construction();
    void format_text_styles();
};

// The patterns are split into adjacent literals, roughly one per token, which the compiler joins.
// Each joined pattern must be as long as its text.
void TestHighlighters::expression_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("formula_mode");
    QTest::addColumn<std::optional<QStringList>>("names");
    QTest::addColumn<QString>("pattern");
    // No list at all, which in formula mode selects the generic function rule. An empty list means
    // something else, as a row below shows.
    const std::optional<QStringList> none;

    // The column rule runs from the first "col[" to the last "]", so even the spaces between
    // columns get its colour. Operators, numbers and parentheses inside the span are recoloured.
    // After "col[D]" the span is over and spaces are plain.
    QTest::newRow("greedy column span") << "(col[A] > col[B] or col[C] == 1) and col[D] < 2" << false << none
        << "b" "ccccccc" "o" "cccccccc" "oo" "cccccccc" "oo" "c" "n" "b" "c" "ooo" "ccccccc" "." "o" "." "n";
    // Operators and numbers win over the quoted text around them: in 'a+1' just the quotes and the
    // letter keep the string colour.
    QTest::newRow("operator and number inside quotes") << "'a+1'" << false << none << "ssons";
    // The generic rule takes upper case names alone and colours the opening parenthesis with the
    // name, so "IF(" gives three letters f.
    QTest::newRow("generic function rule") << "IF(x) if(y) Sum(z)" << true << none
        << "fff.b" "." "..b.b" "." "...b.b";
    // A listed name must be a whole word, in the same case, directly before the parenthesis. SUMX,
    // NOTIF and sum therefore stay plain.
    QTest::newRow("named functions only") << "SUM(a) IF(b) SUMX(c) NOTIF(d) sum(e)" << true
        << std::optional<QStringList>(QStringList{"IF", "SUM"})
        << "ffff.b" "." "fff.b" "." "....b.b" "." ".....b.b" "." "...b.b";
    QTest::newRow("empty name list adds no function rule") << "IF(x)" << true
        << std::optional<QStringList>(QStringList{}) << "..b.b";
    // The name must be escaped before it goes into a pattern. Used as a regular expression, "A.*"
    // would also match from "AB(".
    QTest::newRow("crafted name is literal") << "AB( A.*(" << true
        << std::optional<QStringList>(QStringList{"A.*"}) << "..b.ffff";
    // The match must stop at the nearest closing marker. A greedy one would colour all 17
    // characters, including the comma and space between the two parameters.
    QTest::newRow("missing parameters, each its own span") << "<?>a<?>, <?>bc<?>" << true << none
        << "mmmmmmm" ".." "mmmmmmmm";
    QTest::newRow("missing parameter at the start") << "<?>rate<?> + 1" << true << none << "mmmmmmmmmm" "." "o" "." "n";
    QTest::newRow("three underscores are no marker") << "a___b ___x___" << true << none << QString(13, u'.');
    // Without formula mode the markers are ordinary text, and their angle brackets are coloured as
    // operators.
    QTest::newRow("filter mode has no formula rules") << "IF(x) <?>x<?>" << false << none
        << "..b.b" "." "o.o.o.o";
}

void TestHighlighters::expression()
{
    QFETCH(QString, text);
    QFETCH(bool, formula_mode);
    QFETCH(std::optional<QStringList>, names);
    QFETCH(QString, pattern);
    QTextDocument doc(text);
    // The document is the highlighter's parent and deletes it, so the test must not.
    auto *h = new VMRHighlighter(&doc, formula_mode, names);
    h->rehighlight();
    QCOMPARE(colour_pattern(doc.firstBlock(), EXPR_LEGEND), pattern);
}

void TestHighlighters::expression_empty_block_keeps_state()
{
    QTextDocument doc(QStringLiteral("col[a] > 1\n\n2"));
    auto *h = new VMRHighlighter(&doc);
    h->rehighlight();
    // Blocks with text are set to 0. The empty one still has -1, the value Qt gives a block whose
    // state was not set.
    QCOMPARE(document_states(doc), QStringLiteral("0,-1,0"));
    QVERIFY(doc.findBlockByNumber(1).layout()->formats().isEmpty());
}

void TestHighlighters::sql_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pattern");
    // Keywords match in upper case, lower case and with a capital first letter. Other mixtures
    // such as "sElect" stay plain.
    QTest::newRow("three case forms") << "SELECT Select select sElect SeLect"
        << "kkkkkk.kkkkkk.kkkkkk" "." "......" "." "......";
    // The space inside the keyword is coloured too, so "ORDER BY" gives eight letters k. Exactly
    // one space is accepted, as the next row shows.
    QTest::newRow("two-word keywords") << "ORDER BY x Order by y order by z"
        << "kkkkkkkk...kkkkkkkk...kkkkkkkk..";
    QTest::newRow("two-word keywords, other spacing and case") << "Order By ORDER  BY" << QString(18, u'.');
    // The underscore counts as part of a word, so there is no word boundary before SELECT in
    // MY_SELECT.
    QTest::newRow("word boundaries and words outside the list") << "INTO JOIN MY_SELECT ON NULL CASE"
        << QString(32, u'.');
    QTest::newRow("single-quoted text overrides keywords") << "'SELECT a+b'" << QString(12, u'r');
    QTest::newRow("double-quoted text") << "\"select\"" << QString(8, u'S');
    // Coloured as 'it' followed by 's', four and three characters, which together leave no gap.
    QTest::newRow("doubled quote is two texts") << "'it''s'" << QString(7, u'r');
    QTest::newRow("escaped quote") << "'a\\'b'" << QString(6, u'r');
    // Without a closing quote no string is coloured, and keywords after the quote still are.
    QTest::newRow("unclosed quote") << "'abc AND" << ".....kkk";
    // The comment rule does not look at quotes. It starts at the hyphens inside the string and
    // overrides both the rest of the string and the keyword AS.
    QTest::newRow("comment from two hyphens to the end") << "x = 'a--b' AS y"
        << "..o." "rr" "ccccccccc";
    QTest::newRow("block comment and number sign are not comments") << "/* SELECT */ # FROM"
        << "oo.kkkkkk.oo...kkkk";
    // Suffixes, hexadecimal digits and signed exponents belong to the number. Digits inside names
    // such as col1 are left plain.
    QTest::newRow("numbers") << "42 42L 0x1F 0X1fl 3.14 1e5 2.5E-3 col1 t2"
        << "rr.rrr.rrrr.rrrrr.rrrr.rrr.rrrrrr" "........";
    QTest::newRow("operators and parentheses") << "(a <> b) <= c" << "b..oo..b.oo..";
}

void TestHighlighters::sql()
{
    QFETCH(QString, text);
    QFETCH(QString, pattern);
    QTextDocument doc(text);
    auto *h = new VMRSQLHighlighter(&doc);
    h->rehighlight();
    QCOMPARE(colour_pattern(doc.firstBlock(), SQL_LEGEND), pattern);
}

void TestHighlighters::sql_comment_is_italic()
{
    QTextDocument doc(QStringLiteral("SELECT 1 -- note"));
    auto *h = new VMRSQLHighlighter(&doc);
    h->rehighlight();
    // Position 12 is the "n" of "note"; the comment starts at 9.
    QVERIFY(format_at(doc.firstBlock(), 12).fontItalic());
    QVERIFY(!format_at(doc.firstBlock(), 0).fontItalic());
}

void TestHighlighters::python_line_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("def name") << "def load_data(df):" << "kkk.dddddddddb..bo";
    QTest::newRow("class name") << "class Model(Base):" << "kkkkk.dddddb....bo";
    QTest::newRow("self and long number") << "self.value = 10L" << "kkkk" "......." "o" "." "nnn";
    QTest::newRow("hex and exponent numbers") << "x = 0x1F + 1.5e-3" << "..o.nnnn.o.nnnnnn";
    // The comment starts at the first number sign, even inside quotes, and takes over the closing
    // quote. The number rule still wins within it, so the final 2 has its own colour.
    QTest::newRow("comment starts inside quotes") << "s = \"a#b\" # note 2"
        << "..o." "ss" "ccccccccccc" "n";
    // The string colour covers the word def, but the name after it keeps the definition colour.
    QTest::newRow("def inside quotes") << "s = \"def x\"" << "..o.sssssds";
    QTest::newRow("keyword inside quotes") << "t = \"if\"" << "..o.ssss";
    // A lone quote is coloured by itself, without the text after it.
    QTest::newRow("unterminated quote") << "x = \"abc" << "..o.s...";
    QTest::newRow("one-line triple string ends at its delimiter") << "x = \"\"\"doc\"\"\" + 1"
        << "..o." "sssssssss" ".o.n";
}

void TestHighlighters::python_line()
{
    QFETCH(QString, text);
    QFETCH(QString, pattern);
    QTextDocument doc(text);
    auto *h = new VMRPythonHighlighter(&doc);
    h->rehighlight();
    QCOMPARE(colour_pattern(doc.firstBlock(), PY_LEGEND), pattern);
    // No text in these rows leaves a triple-quoted string open, so the state must be 0.
    QCOMPARE(doc.firstBlock().userState(), 0);
}

// Patterns and states have one entry per block, separated by "|" and ",". State 1 means that a
// string of three double quotes is still open at the end of the block, so the next block starts
// inside it.
void TestHighlighters::python_blocks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("patterns");
    QTest::addColumn<QString>("states");
    QTest::newRow("docstring over three blocks")
        << "def f():\n    \"\"\"Start\n    middle\n    end\"\"\"\nx = 1"
        << "kkk.dbbo|....ssssssss|ssssssssss|ssssssssss|..o.n" << "0,1,1,0,0";
    // Unlike in the expression highlighter, an empty block must pass the state on. Otherwise "two"
    // would be taken for code.
    QTest::newRow("empty line keeps the string open")
        << "s = \"\"\"one\n\ntwo\"\"\"\nx = 1"
        << "..o.ssssss||ssssss|..o.n" << "1,1,0,0";
    // The middle block ends one string and opens another. Its whole length is coloured, the " + "
    // between them included, and it must end in state 1.
    QTest::newRow("closing one string and opening another")
        << "s = \"\"\"one\ntwo\"\"\" + \"\"\"three\nx = 1"
        << "..o.ssssss|sssssssssssssssss|sssss" << "1,1,1";
    QTest::newRow("three single quotes do not carry over")
        << "'''one\nx = 1" << "sss...|..o.n" << "0,0";
    // The search for the delimiter ignores comments, so the string colour takes over from the
    // quotes on and the next block is coloured as string.
    QTest::newRow("delimiter inside a comment opens a string")
        << "# see \"\"\" below\nx = 1" << "cccccc" "sssssssss|sssss" << "1,1";
}

void TestHighlighters::python_blocks()
{
    QFETCH(QString, text);
    QFETCH(QString, patterns);
    QFETCH(QString, states);
    QTextDocument doc(text);
    auto *h = new VMRPythonHighlighter(&doc, true);
    h->rehighlight();
    QCOMPARE(document_pattern(doc, PY_LEGEND), patterns);
    QCOMPARE(document_states(doc), states);
}

void TestHighlighters::colours_fixed_at_construction()
{
    runtime_snapshot_glbl().is_dark_mode = true;
    QTextDocument expr(QStringLiteral("a + 1")), sql(QStringLiteral("SELECT")), py(QStringLiteral("self"));
    auto *he = new VMRHighlighter(&expr);
    auto *hs = new VMRSQLHighlighter(&sql);
    auto *hp = new VMRPythonHighlighter(&py);
    // Switched back after construction but before highlighting. The dark colours expected below
    // show that a highlighter picks its colours when built; a theme change needs a new one.
    runtime_snapshot_glbl().is_dark_mode = false;
    he->rehighlight();
    hs->rehighlight();
    hp->rehighlight();
    QCOMPARE(format_at(expr.firstBlock(), 2).foreground().color(), QColor::fromString("lightBlue"));
    QCOMPARE(format_at(sql.firstBlock(), 0).foreground().color(), QColor::fromString("darkOrange"));
    QCOMPARE(format_at(py.firstBlock(), 0).foreground().color(), QColor::fromString("red"));

    // The same text with a highlighter built after the switch gets the light colour, so the
    // difference comes from the time of construction.
    QTextDocument later(QStringLiteral("a + 1"));
    auto *hl = new VMRHighlighter(&later);
    hl->rehighlight();
    QCOMPARE(format_at(later.firstBlock(), 2).foreground().color(), QColor::fromString("Blue"));
}

void TestHighlighters::format_text_styles()
{
    const QTextCharFormat plain = RuleHighlighter::format_text(QStringLiteral("Blue"));
    QCOMPARE(plain.foreground().color(), QColor(0, 0, 255));
    QVERIFY(!plain.fontItalic());
    // Without a style the weight must not be set at all, which is different from being set to
    // normal.
    QVERIFY(!plain.hasProperty(QTextFormat::FontWeight));
    // Several styles can be given in one string, and both must be applied.
    const QTextCharFormat both = VMRSQLHighlighter::format_text(QStringLiteral("red"), QStringLiteral("bold italic"));
    QCOMPARE(both.fontWeight(), int(QFont::Bold));
    QVERIFY(both.fontItalic());
}

QTEST_MAIN(TestHighlighters)
#include "tst_cv_highlighters.moc"
