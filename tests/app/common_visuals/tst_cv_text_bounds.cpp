// Long and emoji text in the fields a user types and pastes into: what a line edit keeps, what
// a text box takes in a paste, and what a view's cells and headers hand to the painter.
#include "bounded_field.h"
#include "app/common_visuals/eliding_header_view.h"
#include "app/bounded_text/kept_glyphs_layout.h"
#include "app/bounded_text/text_bounds.h"
#include "app/bounded_text/value_edit.h"
#include "app/bounded_text/whole_text_view.h"
#include "app/common_visuals/vmr_code_text_edit.h"
#include "app/common_visuals/vmr_sql_text_edit.h"
#include "support/glyph_loads.h"
#include "support/view_scroll.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTextBoundaryFinder>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLineEdit>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QScrollBar>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextEdit>
#include <QSocketNotifier>
#include <QMimeData>
#include <QScopeGuard>

#include <climits>
#include <unistd.h>
#include <memory>

using namespace velmora;

namespace {

const QString EMOJI_MIX = QString::fromUtf8("é漢👍");
const QString CJK = QString::fromUtf8("漢字かな");
// Sequences drawn from the colour font whatever their code points' classes: a keycap (a digit
// and U+20E3), a flag (two regional indicators), a family joined by ZWJ, a heart with its
// emoji variation selector, and a letter with combining marks.
const QString KEYCAP = QString::fromUtf8("1\u20E3");
const QString FLAG = QString::fromUtf8("🇫🇷");
const QString FAMILY = QString::fromUtf8("👨\u200D👩\u200D👧\u200D👦");
const QString HEART_VS = QString::fromUtf8("\u2764\uFE0F");
const QString MARKS = QString::fromUtf8("e\u0301\u0323");

const QList<std::pair<const char *, QString>> &units()
{
    static const QList<std::pair<const char *, QString>> list{
        {"emoji", EMOJI_MIX}, {"CJK", CJK},         {"keycaps", KEYCAP},      {"flags", FLAG},
        {"ZWJ families", FAMILY}, {"variation selectors", HEART_VS}, {"combining marks", MARKS}};
    return list;
}

// Whole units only: a cut keycap or family is another text.
QString units_of(const QString &unit, qsizetype chars)
{
    QString out;
    out.reserve(chars + unit.size());
    while (out.size() + unit.size() <= chars)
        out += unit;
    return out;
}

// The longest text a paint of an item view's cells hands to the style.
class PaintProbe : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        if (element == CE_ItemViewItem)
            if (const auto *o = qstyleoption_cast<const QStyleOptionViewItem *>(option))
                longest_cell = std::max(longest_cell, o->text.size());
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    mutable qsizetype longest_cell = 0;
};

// A device that counts the characters a widget's paint lays out and hands on as text.
class TextCount : public QPaintDevice {
public:
    explicit TextCount(QSize size) : m_size(size) {}
    QPaintEngine *paintEngine() const override { return &m_engine; }
    qsizetype chars() const { return m_engine.chars; }
    QString text() const { return m_engine.text; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return m_size.width();
        case PdmHeight:
            return m_size.height();
        case PdmWidthMM:
            return m_size.width() * 254 / 960;
        case PdmHeightMM:
            return m_size.height() * 254 / 960;
        case PdmNumColors:
            return INT_MAX;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(QPaintDevice::devicePixelRatioFScale());
        default:
            return 96;
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPath(const QPainterPath &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF &, const QTextItem &item) override
        {
            chars += item.text().size();
            if (text.size() < 100'000)
                text += item.text();
        }
        Type type() const override { return QPaintEngine::User; }
        qsizetype chars = 0;
        QString text;
    };
    QSize m_size;
    mutable Engine m_engine;
};

qsizetype chars_painted(QWidget *w)
{
    TextCount device(w->size());
    w->render(&device);
    return device.chars();
}

// What any paint of a field may hand on as text: a line edit lays out at most its bound, and
// an elided view or a cell a bounded start; a text box the lines it shows, each bounded.
constexpr qsizetype LINE_PAINT = TextBounds::LINE_EDIT_CHARS + TextBounds::SHOWN_CLUSTERS * TextBounds::CHARS_PER_CLUSTER;
constexpr qsizetype BOX_PAINT = 2 * TextBounds::LINE_CHARS;

using Field = velmoratest::BoundedField;

// The longest block of a box, in characters with its end.
int widest_block(const QPlainTextEdit *box)
{
    int widest = 0;
    for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next())
        widest = std::max(widest, b.length());
    return widest;
}

// The longest line of a text box and its clusters.
std::pair<qsizetype, qsizetype> longest_line(const QString &held)
{
    qsizetype chars = 0, clusters = 0;
    for (const QString &line : held.split(QLatin1Char('\n'))) {
        chars = std::max(chars, line.size());
        clusters = std::max(clusters, TextBounds::clusters(line));
    }
    return {chars, clusters};
}

} // namespace

class TstTextBounds : public QObject {
    Q_OBJECT

    // Ctrl+V into what has the focus; the repaint after it, in ms, for the record, and the text
    // it handed on.
    static std::pair<qint64, qsizetype> paste(Field &f)
    {
        QWidget *focused = QApplication::focusWidget();
        if (!focused)
            return {-1, 0};
        QTest::keyClick(focused, Qt::Key_V, Qt::ControlModifier);
        QElapsedTimer paint;
        paint.start();
        f.top()->repaint();
        const qint64 ms = paint.elapsed();
        return {ms, chars_painted(f.top())};
    }

private Q_SLOTS:
    void pastes_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        for (const QString &field : velmoratest::bounded_field_kinds())
            for (const auto &[name, unit] : units()) {
                QList<qsizetype> sizes{10, 2'000, 10'000, 20'000, 100'000};
                if (unit == EMOJI_MIX || unit == CJK)
                    sizes << 1'000'000;
                for (const qsizetype size : sizes)
                    QTest::addRow("%s, %s, %lld chars", qPrintable(field), name, qlonglong(size))
                        << field << units_of(unit, size);
            }
    }

    // Whatever is pasted, a line edit holds it whole and shows it in part once it is longer than
    // it lays out; a text box takes it whole or refuses it with a word; and a paint of either
    // hands on a bounded text, whatever the characters are.
    void pastes()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        Field f(field);
        QVERIFY(f.show());
        QVERIFY(f.click());
        QApplication::clipboard()->setText(text);
        const auto [ms, painted] = paste(f);
        QVERIFY(ms >= 0);
        const QString held = f.held();
        if (f.edit) {
            QCOMPARE(held.size(), text.size());
            QVERIFY(held == text);
            QCOMPARE(TextBounds::shows_in_part(f.edit), TextBounds::is_long(text));
            QCOMPARE(f.word().isEmpty(), !TextBounds::shows_in_part(f.edit));
            QVERIFY2(painted <= LINE_PAINT, qPrintable(QString::number(painted)));
        } else if (auto *code_box = qobject_cast<ValueEdit *>(f.box)) {
            // The code and SQL boxes take lines of any length whole, each in bounded blocks.
            QTRY_VERIFY(!code_box->loading());
            QCOMPARE(code_box->value().size(), text.size());
            QVERIFY(code_box->value() == text);
            QVERIFY2(f.word().isEmpty(), qPrintable(f.word()));
            QVERIFY2(widest_block(code_box) <= ValueEdit::CHUNK_CHARS + 1, qPrintable(QString::number(widest_block(code_box))));
            QVERIFY2(painted <= BOX_PAINT, qPrintable(QString::number(painted)));
        } else {
            QVERIFY(held.isEmpty() || held == text);
            QCOMPARE(f.word().isEmpty(), held == text);
            const auto [chars, clusters] = longest_line(held);
            QVERIFY(chars <= TextBounds::LINE_CHARS && clusters <= TextBounds::LINE_CLUSTERS);
            if (text.size() <= 10 || (text.size() <= TextBounds::LINE_CHARS && TextBounds::clusters(text) <= TextBounds::LINE_CLUSTERS))
                QCOMPARE(held, text);
            QVERIFY2(painted <= BOX_PAINT, qPrintable(QString::number(painted)));
        }
        // What the paint handed on is bounded (above); its time is only told, as a busy machine
        // decides it.
        qInfo("repaint after the paste: %lld ms, %lld characters drawn", ms, qlonglong(painted));
    }

    void repeated_pastes_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        for (const QString &field : velmoratest::bounded_field_kinds())
            for (const auto &[name, unit] : units())
                if (unit != CJK)
                    QTest::addRow("%s, %s", qPrintable(field), name) << field << units_of(unit, 2'000);
    }

    // Thirty pastes into one field: the bound is the field's whole content, not each paste. A
    // line edit holds all of them and paints a bounded start; a text box takes pastes while its
    // lines stay within what it lays out and refuses the rest; every paint and the key typed
    // after them stay bounded.
    void repeated_pastes()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        Field f(field);
        QVERIFY(f.show());
        QVERIFY(f.click());
        QApplication::clipboard()->setText(text);
        qint64 slowest = 0;
        for (int i = 0; i < 30; ++i) {
            const auto [ms, painted] = paste(f);
            slowest = std::max(slowest, ms);
            QVERIFY2(painted <= (f.edit ? LINE_PAINT : BOX_PAINT), qPrintable(QString::number(painted)));
        }
        QString held = f.held();
        if (f.edit) {
            QCOMPARE(held.size(), 30 * text.size());
            QVERIFY(held == text.repeated(30));
            QVERIFY(TextBounds::shows_in_part(f.edit));
        } else if (auto *code_box = qobject_cast<ValueEdit *>(f.box)) {
            // The code and SQL boxes take every paste, the line held in bounded blocks (a paste
            // joins the block it goes into, cut again past twice a block's bound).
            QVERIFY(held == text.repeated(30));
            QVERIFY2(f.word().isEmpty(), qPrintable(f.word()));
            QVERIFY2(widest_block(code_box) <= 2 * ValueEdit::CHUNK_CHARS + 1, qPrintable(QString::number(widest_block(code_box))));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("x"));
            QVERIFY(f.held() == text.repeated(30) + QStringLiteral("\nx"));
        } else {
            // Whole pastes or none: at most as many as the line's bound holds.
            QCOMPARE(held.size() % text.size(), 0);
            QVERIFY(held.size() < 30 * text.size());
            QVERIFY(!f.word().isEmpty());
            const auto [chars, clusters] = longest_line(held);
            QVERIFY(chars <= TextBounds::LINE_CHARS && clusters <= TextBounds::LINE_CLUSTERS);
            // A key typed after them goes in, laid out within the line's bound.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("x"));
            QVERIFY(f.held().endsWith(QLatin1Char('x')));
        }
        qInfo("slowest repaint over 30 pastes: %lld ms", slowest);
    }

    // A value the program sets into a line edit, before it shows or after, is held whole: a
    // rename box of a 545,455-character name gives it back whole, the field shows a bounded
    // start of it, and a short value set after shows whole and editable again.
    void text_set_by_the_program()
    {
        const QString name = units_of(EMOJI_MIX, 545'455);
        QInputDialog prompt;
        prompt.setInputMode(QInputDialog::TextInput);
        prompt.setTextValue(name);
        prompt.show();
        QVERIFY(QTest::qWaitForWindowExposed(&prompt));
        auto *edit = prompt.findChild<QLineEdit *>();
        QVERIFY(edit);
        QCOMPARE(prompt.textValue().size(), name.size());
        QVERIFY(prompt.textValue() == name);
        QVERIFY(TextBounds::shows_in_part(edit));
        QVERIFY(chars_painted(&prompt) <= LINE_PAINT);
        edit->setText(QStringLiteral("short"));
        QVERIFY(!TextBounds::shows_in_part(edit));
        QVERIFY(!edit->isReadOnly());
        QCOMPARE(edit->echoMode(), QLineEdit::Normal);
        TextBounds::set_text(edit, units_of(KEYCAP, 20'000));
        QCOMPARE(edit->text(), units_of(KEYCAP, 20'000));
        QVERIFY(TextBounds::shows_in_part(edit));
        QVERIFY(chars_painted(&prompt) <= LINE_PAINT);

        // A field's own smaller bound stays its own.
        QLineEdit small;
        small.setMaxLength(8);
        small.show();
        QVERIFY(QTest::qWaitForWindowExposed(&small));
        small.setText(QStringLiteral("0123456789"));
        QCOMPARE(small.text(), QStringLiteral("01234567"));

        // A password shown in part shows no character of it.
        QLineEdit secret;
        secret.setEchoMode(QLineEdit::Password);
        secret.resize(300, 28);
        secret.show();
        QVERIFY(QTest::qWaitForWindowExposed(&secret));
        secret.setText(QStringLiteral("s").repeated(5'000));
        QVERIFY(TextBounds::shows_in_part(&secret));
        TextCount seen(secret.size());
        secret.render(&seen);
        QVERIFY(!seen.text().contains(QLatin1Char('s')));
        secret.setText(QStringLiteral("short"));
        QCOMPARE(secret.echoMode(), QLineEdit::Password);
    }

    // A field that shows its value in part is edited whole in a box a double-click or F2 opens;
    // OK gives the field the edited value, as typed; Copy takes the whole value.
    void value_box()
    {
        const QString value = units_of(FAMILY, 50'000);
        QWidget window;
        window.resize(500, 200);
        auto *edit = new QLineEdit(&window);
        edit->setGeometry(10, 10, 400, 28);
        QStringList edited;
        connect(edit, &QLineEdit::textEdited, edit, [&edited](const QString &t) { edited << t; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TextBounds::set_text(edit, value);
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_COMPARE(QApplication::focusWidget(), edit);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
        QVERIFY(QApplication::clipboard()->text() == value);

        QTest::mouseDClick(edit, Qt::LeftButton, {}, QPoint(5, 5));
        QDialog *box = nullptr;
        QTRY_VERIFY((box = window.findChild<QDialog *>(QStringLiteral("text_bound_value_box"))) && box->isVisible());
        auto *text = box->findChild<QPlainTextEdit *>();
        QVERIFY(text && TextBounds::text_of(text) == value);
        QTRY_COMPARE(QApplication::focusWidget(), text);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("!"));
        box->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY(!window.findChild<QDialog *>(QStringLiteral("text_bound_value_box")));
        QVERIFY(edit->text() == value + QLatin1Char('!'));
        QCOMPARE(edited.size(), 1);
        QVERIFY(TextBounds::shows_in_part(edit));
        // F2 opens it too; Cancel leaves the value.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_COMPARE(QApplication::focusWidget(), edit);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F2);
        QTRY_VERIFY((box = window.findChild<QDialog *>(QStringLiteral("text_bound_value_box"))) && box->isVisible());
        box->reject();
        QVERIFY(edit->text() == value + QLatin1Char('!'));

        // A field the program made read-only shows its whole value and takes no edit.
        TextBounds::set_text(edit, QStringLiteral("short"));
        edit->setReadOnly(true);
        TextBounds::set_text(edit, value);
        QTest::mouseDClick(edit, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY((box = window.findChild<QDialog *>(QStringLiteral("text_bound_value_box"))) && box->isVisible());
        QVERIFY(box->findChild<QPlainTextEdit *>()->isReadOnly());
        box->reject();
        TextBounds::set_text(edit, QStringLiteral("short"));
        QVERIFY(edit->isReadOnly());
    }

    void value_box_lays_out_what_it_shows_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("545,455 characters") << QString(545'455, QLatin1Char('a'));
        QTest::newRow("60,000 keycaps") << KEYCAP.repeated(60'000);
        QTest::newRow("10,000 flags") << FLAG.repeated(10'000);
        QTest::newRow("50 MB") << QString(25'000'000, QLatin1Char('a'));
        // Every break a text document takes for a block's end, and characters its plain text
        // would change (a no-break space, a line separator), about long lines.
        QTest::newRow("breaks of every kind") << QString(QString(30'000, QLatin1Char('x')) + QStringLiteral("\r\n") + FLAG.repeated(3'000) +
                                                         QStringLiteral("\r") + QChar(0x2029) + QChar(0xA0) + QChar(0x2028) +
                                                         QStringLiteral("\n\n") + KEYCAP.repeated(500) + QChar(0xFDD0) + QStringLiteral("e"));
    }

    // The box that edits a long value whole lays out a bounded piece of a line per block: it
    // opens and answers each key laying out what it shows (the glyphs Qt loads, and the UI
    // thread's time loosely), and gives back the value exact, edits at the breaks between a
    // line's blocks taking the characters on either side of them.
    void value_box_lays_out_what_it_shows()
    {
        QFETCH(QString, value);
        QWidget window;
        window.resize(500, 200);
        auto *edit = new QLineEdit(&window);
        edit->setGeometry(10, 10, 400, 28);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TextBounds::set_text(edit, value);
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_COMPARE(QApplication::focusWidget(), edit);
        window.grab();

        auto cpu_msec = [] {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
        };
        double longest = 0;
        long most_glyphs = 0;
        // A step of the UI thread, with the painting it asks for.
        auto step = [&](const std::function<void()> &act) {
            const long glyphs = velmora_test::glyph_loads();
            const double t = cpu_msec();
            act();
            // Painted as the window paints: what the step made dirty.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            longest = std::max(longest, cpu_msec() - t);
            most_glyphs = std::max(most_glyphs, velmora_test::glyph_loads() - glyphs);
        };
        QDialog *box = nullptr;
        step([&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_F2); });
        QTRY_VERIFY((box = window.findChild<QDialog *>(QStringLiteral("text_bound_value_box"))) && box->isVisible());
        auto *text = box->findChild<QPlainTextEdit *>();
        QVERIFY(text);
        QTRY_COMPARE(QApplication::focusWidget(), text);
        step([&] { box->grab(); });
        QVERIFY(TextBounds::text_of(text) == value);
        // A long value comes in pieces, each a step of its own; the box holds it whole meanwhile.
        auto *value_edit = qobject_cast<ValueEdit *>(text);
        QVERIFY(value_edit);
        while (value_edit->loading()) {
            QVERIFY(text->isReadOnly());
            step([] { QCoreApplication::processEvents(); });
        }
        QVERIFY(!text->isReadOnly());
        QVERIFY(TextBounds::text_of(text) == value);
        auto widest_block = [&] {
            int widest = 0;
            for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next())
                widest = std::max(widest, b.length());
            return widest;
        };
        QVERIFY2(widest_block() <= ValueEdit::CHUNK_CHARS + 1, qPrintable(QString::number(widest_block())));
        // The clusters the box shows, in the blocks its viewport crosses.
        qsizetype shown = 0;
        {
            const QRect view = text->viewport()->rect();
            const QTextBlock last = text->cursorForPosition(view.bottomRight()).block();
            for (QTextBlock b = text->cursorForPosition(view.topLeft()).block(); b.isValid(); b = b.next()) {
                QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, b.text());
                while (clusters.toNextBoundary() > 0)
                    ++shown;
                if (b == last)
                    break;
            }
        }
        QVERIFY(shown > 0);

        QString v = value;
        auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = {}) { step([&] { QTest::keyClick(QApplication::focusWidget(), k, m); }); };
        auto type = [&](const QString &t) { step([&] { QTest::keyClicks(QApplication::focusWidget(), t); }); };
        key(Qt::Key_Home, Qt::ControlModifier);
        type(QStringLiteral("<"));
        v.prepend(QLatin1Char('<'));
        key(Qt::Key_End, Qt::ControlModifier);
        type(QStringLiteral(">"));
        key(Qt::Key_Return);
        type(QStringLiteral("z"));
        v += QStringLiteral(">\nz");
        QVERIFY(TextBounds::text_of(text) == v);

        // At the break between the first line's first two blocks.
        const QTextBlock second = text->document()->begin().next();
        const qsizetype at = text->document()->begin().text().size();
        if (second.isValid() && v.mid(at, 1) != QStringLiteral("\n") && v.mid(at, 1) != QStringLiteral("\r")) {
            auto place = [&] {
                QTextCursor c(text->document());
                c.setPosition(text->document()->begin().next().position());
                text->setTextCursor(c);
            };
            place();
            key(Qt::Key_Backspace);
            QString now = TextBounds::text_of(text);
            qsizetype d = v.size() - now.size();
            QVERIFY2(d >= 1 && d <= 4 && now == v.left(at - d) + v.mid(at), qPrintable(QString::number(d)));
            v = now;
            const qsizetype here = at - d;
            QTextCursor c = text->textCursor();
            QCOMPARE(text->document()->begin().text().size(), here);
            c.setPosition(text->document()->begin().length() - 1);
            text->setTextCursor(c);
            key(Qt::Key_Delete);
            now = TextBounds::text_of(text);
            d = v.size() - now.size();
            QVERIFY2(d >= 1 && d <= 4 && now == v.left(here) + v.mid(here + d), qPrintable(QString::number(d)));
            v = now;
            // A selection across the break, typed over.
            place();
            key(Qt::Key_Left, Qt::ShiftModifier);
            key(Qt::Key_Right, Qt::ShiftModifier);
            key(Qt::Key_Right, Qt::ShiftModifier);
            const qsizetype from = text->textCursor().selectionStart(), to = text->textCursor().selectionEnd();
            QVERIFY(from < to);
            // Copy takes the value behind the selection, the break no part of it.
            key(Qt::Key_C, Qt::ControlModifier);
            const QString copied = QApplication::clipboard()->text();
            QVERIFY(!copied.contains(QLatin1Char('\n')) && !copied.isEmpty());
            type(QStringLiteral("Q"));
            now = TextBounds::text_of(text);
            const qsizetype start = now.indexOf(QLatin1Char('Q'));
            QVERIFY(start > 0);
            QVERIFY(now == v.left(start) + QLatin1Char('Q') + v.mid(start + copied.size()));
            QVERIFY(v.mid(start, copied.size()) == copied);
            v = now;
        }
        // A paste of the whole value again: laid out in blocks as bounded.
        QApplication::clipboard()->setText(value);
        key(Qt::Key_End, Qt::ControlModifier);
        key(Qt::Key_V, Qt::ControlModifier);
        v += value;
        QVERIFY(TextBounds::text_of(text) == v);
        while (value_edit->loading())
            step([] { QCoreApplication::processEvents(); });
        QVERIFY(TextBounds::text_of(text) == v);
        // Typed after the paste, at its end.
        type(QStringLiteral("!"));
        v += QLatin1Char('!');
        QVERIFY(TextBounds::text_of(text) == v);
        QVERIFY2(widest_block() <= ValueEdit::CHUNK_CHARS + 5, qPrintable(QString::number(widest_block())));
        box->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY(!window.findChild<QDialog *>(QStringLiteral("text_bound_value_box")));
        QVERIFY(edit->text() == v);
        qInfo("the UI thread's longest step %.1f ms, at most %ld glyphs loaded at one, %lld clusters shown", longest,
              most_glyphs, qlonglong(shown));
        // Laid out whole, the box loads each glyph of the value at its opening, and of the line
        // at each key.
        QVERIFY2(most_glyphs < 5'000, qPrintable(QString::number(most_glyphs)));
        // Qt loads a colour glyph again at each layout: a step lays out the page shown, the last
        // page once for the scroll bar's range, and Qt's reach of up to two pages towards a
        // cursor far away, each block once, and draws from the glyphs kept, with the field's
        // and the buttons' text beside. Shaped again at each paint and laid out for every piece
        // of a value coming in, the box loaded 4 to 8 glyphs per cluster shown.
        QVERIFY2(most_glyphs <= 7 * shown / 2 + 100,
                 qPrintable(QStringLiteral("%1 glyphs loaded at one step, %2 clusters shown").arg(most_glyphs).arg(shown)));
        QVERIFY2(longest < 1'000, qPrintable(QString::number(longest)));
    }

    // The box keeps the glyphs of the blocks it laid out last, a bounded number of them: scrolled
    // through many more blocks and back, it draws its first page as it did, and its value whole.
    void value_box_draws_again_what_it_let_go()
    {
        const QString value = (KEYCAP + FLAG + QStringLiteral("ab\n") + KEYCAP.repeated(30) + QStringLiteral("xy")).repeated(600);
        ValueEdit box;
        box.setWordWrapMode(QTextOption::WrapAnywhere);
        box.setCursorWidth(0); // no blinking cursor in the pictures
        box.resize(400, 300);
        box.set_value(value);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QTRY_VERIFY(!box.loading());
        QVERIFY(box.document()->blockCount() > 2 * int(KeptGlyphsLayout::KEPT));
        const QImage first = box.viewport()->grab().toImage();
        QScrollBar *bar = box.verticalScrollBar();
        while (bar->value() < bar->maximum()) {
            bar->setValue(bar->value() + bar->pageStep());
            box.viewport()->grab();
        }
        int kept = 0;
        for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next())
            kept += b.layout()->cacheEnabled() ? 1 : 0;
        QVERIFY2(kept > 0 && kept <= int(KeptGlyphsLayout::KEPT), qPrintable(QString::number(kept)));
        bar->setValue(0);
        QCOMPARE(box.viewport()->grab().toImage(), first);
        // Laid out again, a block answers the cursor as before: the end of the first line.
        QTest::mouseClick(box.viewport(), Qt::LeftButton, {}, QPoint(2, 2));
        QTest::keyClick(&box, Qt::Key_End);
        QCOMPARE(box.value_position(box.textCursor().position()), KEYCAP.size() + FLAG.size() + 2);
        QVERIFY(box.value() == value);
    }

    // A large value comes into the box and is copied from it in pieces, the event loop turning
    // between them: an outside source of events (a pipe here, the window system's connection in
    // the window) written before either starts is heard before it ends, and the clipboard gets
    // the value exact. Meanwhile the box takes no edit; a value set stops a copy.
    void value_box_answers_while_it_loads_and_copies()
    {
        const QString value = (QStringLiteral("ab ") + KEYCAP.repeated(20) + QLatin1Char('\n') + CJK.repeated(300)).repeated(4'000);
        int pipe_ends[2];
        QVERIFY(::pipe(pipe_ends) == 0);
        const auto close_pipe = qScopeGuard([&] {
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
        });
        QSocketNotifier outside(pipe_ends[0], QSocketNotifier::Read);
        bool heard = false, heard_while_busy = false;
        ValueEdit box;
        connect(&outside, &QSocketNotifier::activated, this, [&] {
            char c;
            if (::read(pipe_ends[0], &c, 1) != 1)
                return;
            heard = true;
            heard_while_busy = box.loading() || box.copying();
        });
        const auto outside_event = [&] {
            heard = heard_while_busy = false;
            QVERIFY(::write(pipe_ends[1], "x", 1) == 1);
        };
        box.setWordWrapMode(QTextOption::WrapAnywhere);
        box.resize(640, 400);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));

        outside_event();
        box.set_value(value);
        QVERIFY(box.loading());
        QTRY_VERIFY(heard);
        QVERIFY2(heard_while_busy, "heard only once the value was in");
        QTRY_VERIFY(!box.loading());
        QVERIFY(box.value() == value);

        QApplication::clipboard()->clear();
        box.setFocus();
        QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
        outside_event();
        QTest::keyClick(&box, Qt::Key_C, Qt::ControlModifier);
        QVERIFY(box.copying());
        // A key typed meanwhile changes nothing.
        QTest::keyClicks(&box, QStringLiteral("z"));
        QTRY_VERIFY(heard);
        QVERIFY2(heard_while_busy, "heard only once the copy was made");
        QTRY_VERIFY(!box.copying());
        QVERIFY(!box.isReadOnly());
        QCOMPARE(QApplication::clipboard()->text().size(), value.size());
        QVERIFY(QApplication::clipboard()->text() == value);
        QVERIFY(box.value() == value);

        // A value set while a copy is made stops it: the clipboard keeps what it held.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&box, Qt::Key_C, Qt::ControlModifier);
        QVERIFY(box.copying());
        box.set_value(QStringLiteral("new"));
        QVERIFY(!box.copying() && !box.isReadOnly());
        QTest::qWait(50); // nothing it started is left to end
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(box.value(), QStringLiteral("new"));
    }

    // The selection's data for the selection clipboard (made at each move of a selection) is put
    // together when it is read: it gives the value behind the selection, and nothing once the
    // box changed. A small selection's, and a cut's, are made at once.
    void a_large_selection_is_read_when_asked()
    {
        struct Box : ValueEdit {
            using ValueEdit::createMimeDataFromSelection;
        };
        const QString value = QStringLiteral("<") + FLAG.repeated(60'000) + QStringLiteral("\r\n>");
        Box box;
        box.set_value(value);
        QTRY_VERIFY(!box.loading());
        box.select_value(1, value.size() - 1);
        std::unique_ptr<QMimeData> later(box.createMimeDataFromSelection());
        QVERIFY(later->hasText());
        QVERIFY(later->text() == value.mid(1, value.size() - 2));
        QVERIFY(later->text() == value.mid(1, value.size() - 2));
        box.select_value(0, 3);
        std::unique_ptr<QMimeData> small(box.createMimeDataFromSelection());
        box.select_value(value.size() - 1, value.size());
        box.insert_value_text(QStringLiteral("!"));
        QVERIFY(later->text().isEmpty());
        QCOMPARE(small->text(), value.left(3));
        // Cut by the key: the clipboard has the value cut, the box the rest.
        box.setFocus();
        box.select_value(1, value.size() - 1);
        QTest::keyClick(&box, Qt::Key_X, Qt::ControlModifier);
        QVERIFY(QApplication::clipboard()->text() == value.mid(1, value.size() - 2));
        QCOMPARE(box.value(), QStringLiteral("<!"));
    }

    // The read-only view of long lines and the value box draw from the glyphs their layout kept:
    // a paint again of what they show loads none of its colour glyphs again.
    void boxes_paint_again_from_their_glyphs()
    {
        const QString text = (KEYCAP.repeated(12) + FLAG.repeated(12) + QLatin1Char('\n')).repeated(40);
        WholeTextView view;
        view.set_whole_text(text);
        ValueEdit box;
        box.set_value(text);
        for (QPlainTextEdit *edit : {static_cast<QPlainTextEdit *>(&view), static_cast<QPlainTextEdit *>(&box)}) {
            edit->setCursorWidth(0);
            edit->resize(500, 300);
            edit->show();
            QVERIFY(QTest::qWaitForWindowExposed(edit));
            edit->viewport()->repaint();
            const long before = velmora_test::glyph_loads();
            edit->viewport()->repaint();
            const long loads = velmora_test::glyph_loads() - before;
            // Shaped again, the rows shown (each of 24 colour clusters) load a glyph per cluster.
            QVERIFY2(loads < 24, qPrintable(QStringLiteral("%1: %2 glyphs loaded").arg(edit->metaObject()->className()).arg(loads)));
            edit->hide();
        }
    }

    // The breaks between a line's blocks are no characters: the same keys at the same places of
    // the value give the value box what they give a box holding the value in its lines.
    void value_box_edits_as_whole_lines()
    {
        QString value;
        for (int line = 0; line < 4; ++line)
            value += QString(QStringLiteral("ab ")).repeated(120 + 37 * line) + KEYCAP.repeated(150) + FLAG.repeated(40) + QLatin1Char('\n');
        QWidget window;
        window.resize(900, 400);
        auto *box = new ValueEdit(&window);
        box->setGeometry(0, 0, 440, 400);
        auto *whole = new QPlainTextEdit(&window);
        whole->setGeometry(450, 0, 440, 400);
        whole->setUndoRedoEnabled(false);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        box->set_value(value);
        whole->setPlainText(value);
        QVERIFY(box->document()->blockCount() > whole->document()->blockCount());

        // The document position of a value position in the box: after a break between blocks,
        // the next block's start.
        auto box_position = [&](qsizetype at) {
            qsizetype seen = 0;
            for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next()) {
                const qsizetype len = b.text().size();
                const bool soft = ValueEdit::soft_end(b);
                if (at < seen + len || (at == seen + len && !soft) || !b.next().isValid())
                    return int(b.position() + (at - seen));
                seen += len + (soft ? 0 : 1);
            }
            return 0;
        };
        const QList<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys{
            {Qt::Key_Backspace, {}}, {Qt::Key_Delete, {}}, {Qt::Key_Return, {}}, {Qt::Key_X, {}},
            {Qt::Key_Left, Qt::ShiftModifier}, {Qt::Key_Right, Qt::ShiftModifier}, {Qt::Key_V, Qt::ControlModifier}};
        QApplication::clipboard()->setText(QStringLiteral("k\nl") + KEYCAP);
        std::uint32_t seed = 12345;
        auto next = [&seed](std::uint32_t n) {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) % n;
        };
        int applied = 0;
        for (int round = 0; round < 400; ++round) {
            const QString now = whole->toPlainText();
            QVERIFY(box->value() == now);
            // A place, often a break between the box's blocks.
            qsizetype at = next(std::uint32_t(now.size() + 1));
            if (round % 2 == 0) {
                QTextBlock b = box->document()->begin();
                for (int k = int(next(std::uint32_t(box->document()->blockCount()))); k > 0 && b.next().isValid(); --k)
                    b = b.next();
                at = 0;
                for (QTextBlock x = box->document()->begin(); x != b; x = x.next())
                    at += x.text().size() + (ValueEdit::soft_end(x) ? 0 : 1);
            }
            // Never inside a cluster: both boxes step by clusters.
            QTextCursor w(whole->document());
            w.setPosition(int(at));
            if (w.position() != w.block().position() && w.block().layout() &&
                !w.block().layout()->isValidCursorPosition(int(at - w.block().position())))
                continue;
            whole->setTextCursor(w);
            QTextCursor c(box->document());
            c.setPosition(box_position(at));
            box->setTextCursor(c);
            const auto [key, mods] = keys[int(next(std::uint32_t(keys.size())))];
            const int repeat = mods & Qt::ShiftModifier ? 3 : 1;
            for (QPlainTextEdit *target : {static_cast<QPlainTextEdit *>(box), whole}) {
                target->setFocus();
                QCOMPARE(QApplication::focusWidget(), target);
                for (int k = 0; k < repeat; ++k)
                    QTest::keyClick(QApplication::focusWidget(), key, mods);
                if (mods & Qt::ShiftModifier)
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Y);
            }
            QVERIFY2(box->value() == whole->toPlainText(),
                     qPrintable(QStringLiteral("round %1, key %2 at %3").arg(round).arg(int(key)).arg(at)));
            ++applied;
        }
        qInfo("%d edits", applied);
        QApplication::clipboard()->setText(QStringLiteral("p\r\nq") + QString(2'500, QLatin1Char('r')));
        box->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        QVERIFY(box->value() == whole->toPlainText() + QStringLiteral("p\r\nq") + QString(2'500, QLatin1Char('r')));
        // A paste longer than the box takes at once, in the middle of a line: added in pieces
        // where it was pasted, the box read-only meanwhile, the cursor after it at the end.
        const QString before = box->value();
        const qsizetype middle = before.indexOf(QLatin1Char('b'), before.size() / 2);
        const QString long_paste = (FLAG + QStringLiteral("ab\r\n") + KEYCAP).repeated(60'000);
        QApplication::clipboard()->setText(long_paste);
        QTextCursor c(box->document());
        c.setPosition(box_position(middle));
        box->setTextCursor(c);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        QVERIFY(box->loading() && box->isReadOnly());
        QVERIFY(box->value() == before.left(middle) + long_paste + before.mid(middle));
        QTRY_VERIFY(!box->loading());
        QVERIFY(!box->isReadOnly());
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("|"));
        QVERIFY(box->value() == before.left(middle) + long_paste + QLatin1Char('|') + before.mid(middle));
    }

    // A view over cells of long and emoji text hands the painter a start of each that covers
    // its width, scrolled by keys and the wheel, and keeps the whole value in its model.
    void cells()
    {
        for (const QString &unit : {EMOJI_MIX, CJK, QStringLiteral("abc "), KEYCAP, FAMILY, MARKS}) {
            const QString value = units_of(unit, 10'000);
            QStandardItemModel model(60, 4);
            for (int c = 0; c < 4; ++c)
                model.setHeaderData(c, Qt::Horizontal, value);
            for (int r = 0; r < 60; ++r)
                for (int c = 0; c < 4; ++c)
                    model.setData(model.index(r, c), value);
            PaintProbe probe;
            QTableView view;
            view.setStyle(&probe);
            view.setModel(&model);
            ElidingHeaderView::install(&view);
            view.resize(700, 500);
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            QVERIFY(velmoratest::scroll_as_a_user(view, model.index(0, 0), 3, 5));
            view.repaint();
            QVERIFY(view.verticalScrollBar()->value() > 0);
            QVERIFY2(probe.longest_cell > 0 &&
                         probe.longest_cell <= TextBounds::SHOWN_CLUSTERS * TextBounds::CHARS_PER_CLUSTER + 1,
                     qPrintable(QString::number(probe.longest_cell)));
            QVERIFY(chars_painted(view.horizontalHeader()) <= 4 * (TextBounds::SHOWN_CLUSTERS * TextBounds::CHARS_PER_CLUSTER + 1));
            QCOMPARE(model.index(59, 3).data().toString(), value);
            QCOMPARE(qobject_cast<BoundedTextDelegate *>(view.itemDelegate()) != nullptr, true);
        }
    }

    // A header's size hint and its fit to contents measure a start of a long name, whatever its
    // clusters (the whole name measured held the window 0.26-0.35 s as a graph's tab opened beside
    // its worksheet); a short name's section is sized as Qt's own header sizes it.
    void header_sections_are_sized_from_a_start()
    {
        for (const QString &unit : {EMOJI_MIX, KEYCAP, FAMILY, CJK, MARKS, QStringLiteral("abc ")}) {
            const QString value = units_of(unit, 10'000);
            QStandardItemModel model(3, 2);
            model.setHeaderData(0, Qt::Horizontal, value);
            model.setHeaderData(1, Qt::Horizontal, QStringLiteral("sales"));
            QTableView view;
            view.setModel(&model);
            ElidingHeaderView::install(&view);
            QHeaderView *header = view.horizontalHeader();
            const long before = velmora_test::glyph_loads();
            header->resizeSections(QHeaderView::ResizeToContents);
            const QSize hint = header->sizeHint();
            const long loads = velmora_test::glyph_loads() - before;
            QVERIFY2(loads <= 4 * TextBounds::SHOWN_CLUSTERS, qPrintable(QString::number(loads)));
            QFont bold = header->font();
            bold.setBold(true);
            const int start_width = QFontMetrics(bold).horizontalAdvance(TextBounds::shown(value)) + 100;
            QVERIFY2(header->sectionSize(0) <= start_width, qPrintable(QString::number(header->sectionSize(0))));
            QVERIFY(hint.height() > 0);
            QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), value);

            QStandardItemModel short_model(3, 1);
            short_model.setHeaderData(0, Qt::Horizontal, QStringLiteral("sales"));
            QTableView plain;
            plain.setModel(&short_model);
            plain.horizontalHeader()->resizeSections(QHeaderView::ResizeToContents);
            QCOMPARE(header->sectionSize(1), plain.horizontalHeader()->sectionSize(0));
        }
    }

    void combo_boxes_data()
    {
        QTest::addColumn<bool>("editable");
        QTest::addColumn<QString>("unit");
        QTest::newRow("a list, emoji") << false << EMOJI_MIX;
        QTest::newRow("a list, CJK") << false << CJK;
        QTest::newRow("a list, keycaps") << false << KEYCAP;
        QTest::newRow("editable, emoji") << true << EMOJI_MIX;
    }

    // A combo box holding long and emoji texts (a column's name from the data) paints a start
    // of its current one and of each item of its opened list, sizes itself from a bounded
    // length, and keeps every item whole; one of short items keeps its own sizing.
    void combo_boxes()
    {
        QFETCH(bool, editable);
        QFETCH(QString, unit);
        const QString value = units_of(unit, 10'000);
        PaintProbe probe;
        QWidget window;
        window.resize(600, 300);
        auto *combo = new QComboBox(&window);
        combo->setEditable(editable);
        combo->addItem(QStringLiteral("short"));
        combo->move(10, 10);
        auto *plain = new QComboBox(&window);
        plain->addItems({QStringLiteral("a"), QStringLiteral("bb")});
        plain->move(10, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Items that come once it shows, as a column list is filled.
        combo->addItem(value);
        combo->addItem(units_of(unit, 400));
        combo->setCurrentIndex(1);
        QVERIFY(combo->sizeHint().width() < 1000);
        combo->resize(combo->sizeHint());
        combo->repaint();
        if (!editable) {
            QVERIFY2(chars_painted(combo) <= TextBounds::SHOWN_CLUSTERS * TextBounds::CHARS_PER_CLUSTER + 1, qPrintable(QString::number(chars_painted(combo))));
            // The label ends with "…" inside the combo box, never cut at its edge.
            TextCount label(combo->size());
            combo->render(&label);
            QVERIFY2(label.text().endsWith(QChar(0x2026)), qPrintable(label.text().right(4)));
            QVERIFY(QFontMetrics(combo->font()).horizontalAdvance(label.text()) < combo->width());
        }
        QCOMPARE(combo->itemText(1), value);
        if (!editable)
            QCOMPARE(combo->currentText(), value);

        // Opened by a click as a user does, moved through by keys: each item of the list is
        // handed to the style as a bounded start.
        QAbstractItemView *list = combo->view();
        list->setStyle(&probe);
        QTest::mouseClick(combo, Qt::LeftButton, {}, QPoint(combo->width() - 8, combo->height() / 2));
        QTRY_VERIFY(list->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(list->window()));
        QTRY_VERIFY(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
        QVERIFY(list->window()->width() < 2000);
        list->viewport()->repaint();
        QVERIFY2(probe.longest_cell > 0 && probe.longest_cell <= TextBounds::SHOWN_CLUSTERS * TextBounds::CHARS_PER_CLUSTER + 1,
                 qPrintable(QString::number(probe.longest_cell)));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!list->isVisible());
        QCOMPARE(combo->itemText(1), value);

        // Short items: sized as Qt sizes them.
        QCOMPARE(plain->sizeAdjustPolicy(), QComboBox::AdjustToContentsOnFirstShow);
    }

    void combo_boxes_measured_before_they_show_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fill");
        const QString emoji = QString::fromUtf8("😀").repeated(10'000);
        const QString keycaps = KEYCAP.repeated(10'000);
        const QString ascii(100'000, u'a');
        for (const auto &[kind, name] : {std::pair{"emoji", emoji}, {"keycaps", keycaps}, {"ASCII", ascii}}) {
            for (const char *fill : {"items", "after a short one", "a model set", "an item's text set"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(kind), QLatin1String(fill))))
                    << name << QString::fromLatin1(fill);
        }
    }

    // A dialog measures the combo boxes it builds before they are polished, and keeps that
    // width: one holding a long name is bounded from its first long item on, however filled.
    void combo_boxes_measured_before_they_show()
    {
        QFETCH(QString, name);
        QFETCH(QString, fill);
        QStringListModel model({QStringLiteral("Select"), name});
        // No parent, as a dialog's throw-away measure is.
        QComboBox combo;
        if (fill == QLatin1String("items")) {
            combo.addItems({name, QStringLiteral("n")});
        } else if (fill == QLatin1String("after a short one")) {
            combo.addItem(QStringLiteral("Select (optional)"));
            combo.addItems({QStringLiteral("n"), name});
        } else if (fill == QLatin1String("a model set")) {
            combo.setModel(&model);
        } else {
            combo.addItems({QStringLiteral("a"), QStringLiteral("b")});
            combo.setItemText(1, name);
        }
        QVERIFY(!combo.testAttribute(Qt::WA_WState_Polished));
        QVERIFY2(combo.sizeHint().width() < 1000, qPrintable(QString::number(combo.sizeHint().width())));
        QVERIFY2(combo.minimumSizeHint().width() < 1000, qPrintable(QString::number(combo.minimumSizeHint().width())));
        QVERIFY(combo.findText(name) >= 0);
        // Short items keep Qt's own sizing.
        QComboBox plain;
        plain.addItems({QStringLiteral("a"), QStringLiteral("bb")});
        QCOMPARE(plain.sizeAdjustPolicy(), QComboBox::AdjustToContentsOnFirstShow);
    }

    void shown_and_fitting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max_clusters");
        QTest::addColumn<int>("max_chars");
        QTest::addColumn<int>("fits");
        const QString thumbs = QString::fromUtf8("👍👍👍");
        QTest::newRow("short") << QStringLiteral("abc") << 10 << 80 << 3;
        QTest::newRow("cut by clusters") << QStringLiteral("abcdef") << 4 << 80 << 4;
        QTest::newRow("cut by characters") << QStringLiteral("abcdef") << 10 << 2 << 2;
        QTest::newRow("never half an emoji") << thumbs << 10 << 3 << 2;
        QTest::newRow("emoji are clusters") << thumbs << 2 << 80 << 4;
        QTest::newRow("keycaps") << KEYCAP.repeated(5) << 3 << 80 << 6;
        QTest::newRow("never half a keycap") << KEYCAP.repeated(5) << 10 << 5 << 4;
        QTest::newRow("flags") << FLAG.repeated(5) << 2 << 80 << 8;
        QTest::newRow("ZWJ families") << FAMILY.repeated(3) << 2 << 80 << 22;
        QTest::newRow("variation selectors") << HEART_VS.repeated(4) << 3 << 80 << 6;
        QTest::newRow("combining marks") << MARKS.repeated(4) << 3 << 80 << 9;
        QTest::newRow("one cluster of many marks") << QStringLiteral("a") + QString(5'000, QChar(0x0301)) << 10 << 100 << 100;
        QTest::newRow("nothing") << QString() << 10 << 80 << 0;
        QTest::newRow("no room") << QStringLiteral("abc") << 0 << 80 << 0;
    }

    // The start of a text a widget lays out is counted in grapheme clusters, whatever they are,
    // and in code units, as one cluster can be any length.
    void shown_and_fitting()
    {
        QFETCH(QString, text);
        QFETCH(int, max_clusters);
        QFETCH(int, max_chars);
        QFETCH(int, fits);
        QCOMPARE(TextBounds::fitting(text, max_clusters, max_chars), qsizetype(fits));
        const QString shown = TextBounds::shown(text, max_clusters);
        QCOMPARE(shown == text, TextBounds::clusters(text) <= max_clusters && text.size() <= max_clusters * TextBounds::CHARS_PER_CLUSTER);
        if (shown != text)
            QVERIFY(shown.endsWith(QChar(0x2026)) && TextBounds::clusters(shown) <= max_clusters + 1);
    }

    // A word wider than the room breaks between its clusters, whatever they are; a narrower
    // one, and a word broken before, stay as they are; the text read without the marks is whole.
    void wide_words_break_between_clusters()
    {
        const QFontMetrics metrics(QApplication::font());
        const int room = 120;
        for (const QString &word : {KEYCAP, FLAG, FAMILY, HEART_VS, MARKS, QStringLiteral("p")}) {
            const QString text = QStringLiteral("short ") + word.repeated(80) + QStringLiteral("\nnext line");
            const QString broken = TextBounds::breakable(text, metrics, room);
            QCOMPARE(QString(broken).remove(QChar(TextBounds::ZERO_WIDTH_SPACE)), text);
            QVERIFY(broken.startsWith(QStringLiteral("short ")) && broken.endsWith(QStringLiteral("\nnext line")));
            QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, broken);
            for (qsizetype i = 0; i < broken.size(); ++i)
                if (broken.at(i) == QChar(TextBounds::ZERO_WIDTH_SPACE)) {
                    clusters.setPosition(i);
                    QVERIFY2(clusters.isAtBoundary(), qPrintable(QString::number(i)));
                }
            QVERIFY(broken.size() > text.size());
            QCOMPARE(TextBounds::breakable(broken, metrics, room), broken);
        }
        QCOMPARE(TextBounds::breakable(QStringLiteral("a few narrow words"), metrics, room), QStringLiteral("a few narrow words"));
        // A rich text keeps its tags as they are.
        QLabel rich;
        rich.setTextFormat(Qt::RichText);
        const QString marked = QStringLiteral("<a href=\"") + QString(400, u'h') + QStringLiteral("\">link</a>");
        TextBounds::set_wrapped_text(&rich, marked);
        QCOMPARE(rich.text(), marked);
    }
};

QTEST_MAIN(TstTextBounds)
#include "tst_cv_text_bounds.moc"
