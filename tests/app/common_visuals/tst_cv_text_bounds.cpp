// Long and emoji text in the fields a user types and pastes into: what a line edit keeps, what
// a text box takes in a paste, and what a view's cells and headers hand to the painter.
#include "app/common_visuals/eliding_header_view.h"
#include "app/common_visuals/text_bounds.h"
#include "app/common_visuals/vmr_code_text_edit.h"
#include "app/common_visuals/vmr_sql_text_edit.h"
#include "support/view_scroll.h"

#include <QApplication>
#include <QClipboard>
#include <QAbstractItemView>
#include <QComboBox>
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
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <climits>
#include <memory>

using namespace velmora;

namespace {

QString repeated(const QString &unit, qsizetype chars)
{
    QString out;
    out.reserve(chars + unit.size());
    while (out.size() < chars)
        out += unit;
    out.truncate(chars);
    // Never half an emoji at the end.
    if (!out.isEmpty() && out.back().isHighSurrogate())
        out.chop(1);
    return out;
}

const QString EMOJI_MIX = QString::fromUtf8("é漢👍");
const QString CJK = QString::fromUtf8("漢字かな");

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
        void drawTextItem(const QPointF &, const QTextItem &item) override { chars += item.text().size(); }
        Type type() const override { return QPaintEngine::User; }
        qsizetype chars = 0;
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

} // namespace

class TstTextBounds : public QObject {
    Q_OBJECT

    // Clicks the field as a user does and pastes into what then has the focus; the longest
    // repaint after it, in ms, for the record.
    static qint64 click_and_paste(QWidget *field, const QString &text)
    {
        QWidget *target = field;
        if (auto *box = qobject_cast<QAbstractScrollArea *>(field))
            target = box->viewport();
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(5, 5));
        QApplication::clipboard()->setText(text);
        QWidget *focused = QApplication::focusWidget();
        if (!focused)
            return -1;
        QTest::keyClick(focused, Qt::Key_V, Qt::ControlModifier);
        QElapsedTimer paint;
        paint.start();
        field->window()->repaint();
        return paint.elapsed();
    }

private Q_SLOTS:
    void pastes_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        for (const char *field : {"line edit", "editable combo box", "text prompt", "rich text box", "plain text box",
                                  "SQL box", "code box"})
            for (const qsizetype size : {qsizetype(10), qsizetype(1'000), qsizetype(10'000), qsizetype(100'000),
                                         qsizetype(1'000'000)})
                for (const auto &[name, unit] : {std::pair{"emoji", EMOJI_MIX}, std::pair{"CJK", CJK}})
                    QTest::addRow("%s, %s, %lld chars", field, name, qlonglong(size)) << field << repeated(unit, size);
    }

    // Whatever is pasted, a line edit keeps a bounded start of it with a word when it cut, and
    // a text box takes a paste whole or refuses it with a word: what either lays out is bounded.
    void pastes()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QWidget window;
        window.resize(500, 300);
        QLineEdit *edit = nullptr;
        QWidget *box = nullptr;
        std::unique_ptr<QInputDialog> prompt;
        if (field == QLatin1String("line edit")) {
            edit = new QLineEdit(&window);
        } else if (field == QLatin1String("editable combo box")) {
            auto *combo = new QComboBox(&window);
            combo->setEditable(true);
            combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
            combo->setMinimumWidth(300);
            combo->setEditText(QString());
            edit = combo->lineEdit();
        } else if (field == QLatin1String("text prompt")) {
            prompt = std::make_unique<QInputDialog>();
            prompt->setInputMode(QInputDialog::TextInput);
            prompt->setLabelText(QStringLiteral("New Column Name:"));
            prompt->show();
            QVERIFY(QTest::qWaitForWindowExposed(prompt.get()));
            edit = prompt->findChild<QLineEdit *>();
        } else if (field == QLatin1String("rich text box")) {
            box = new QTextEdit(&window);
        } else if (field == QLatin1String("plain text box")) {
            box = new QPlainTextEdit(&window);
        } else if (field == QLatin1String("SQL box")) {
            box = new VMRSQLTextEdit(&window);
        } else {
            box = new VMRCodeTextEdit(&window, true);
        }
        if (box)
            box->setGeometry(0, 0, 480, 120);
        if (!prompt) {
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }
        QWidget *target = edit ? static_cast<QWidget *>(edit) : box;
        QVERIFY(target);
        // The longest text the line edit held at any time: it lays out each one it holds.
        qsizetype longest_held = 0;
        if (edit)
            connect(edit, &QLineEdit::textChanged, edit,
                    [&longest_held](const QString &now) { longest_held = std::max(longest_held, now.size()); });
        const qint64 paint_ms = click_and_paste(target, text);
        QVERIFY(paint_ms >= 0);
        const QString word = target->property("text_bound_word").toString();

        if (edit) {
            const QString kept = edit->text();
            QVERIFY(text.startsWith(kept));
            QVERIFY(kept.size() <= TextBounds::LINE_EDIT_CHARS);
            QVERIFY(TextBounds::colour_glyphs(kept) <= TextBounds::COLOUR_GLYPHS);
            // Short texts are kept whole and without a word; what was cut says so.
            if (text.size() <= 600 || (text.size() <= TextBounds::LINE_EDIT_CHARS && !text.contains(EMOJI_MIX)))
                QCOMPARE(kept, text);
            else
                QVERIFY(kept.size() > 0);
            QCOMPARE(word.isEmpty(), kept == text && kept.size() < TextBounds::LINE_EDIT_CHARS);
            QCOMPARE(longest_held, kept.size());
        } else {
            QString held;
            qsizetype longest_block = 0;
            QTextDocument *doc = nullptr;
            if (auto *t = qobject_cast<QTextEdit *>(box))
                doc = t->document();
            else
                doc = qobject_cast<QPlainTextEdit *>(box)->document();
            held = doc->toPlainText();
            for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
                longest_block = std::max<qsizetype>(longest_block, b.length() - 1);
            QVERIFY(held.isEmpty() || held == text);
            QCOMPARE(word.isEmpty(), held == text);
            QVERIFY(longest_block <= TextBounds::LINE_CHARS);
            QVERIFY(TextBounds::colour_glyphs(held) <= TextBounds::COLOUR_GLYPHS);
            if (text.size() <= 600)
                QCOMPARE(held, text);
            if (text.size() > TextBounds::PLAIN_PASTE_CHARS)
                QVERIFY(held.isEmpty());
        }
        qInfo("longest repaint after the paste: %lld ms", paint_ms);
    }

    // A text set by the program (a column's name in a rename box) is bounded as a paste is.
    void text_set_by_the_program()
    {
        QInputDialog prompt;
        prompt.setInputMode(QInputDialog::TextInput);
        prompt.setTextValue(repeated(EMOJI_MIX, 30'000));
        prompt.show();
        QVERIFY(QTest::qWaitForWindowExposed(&prompt));
        auto *edit = prompt.findChild<QLineEdit *>();
        QVERIFY(edit);
        QCOMPARE(TextBounds::colour_glyphs(edit->text()), TextBounds::COLOUR_GLYPHS);
        QVERIFY(!edit->property("text_bound_word").toString().isEmpty());
        edit->setText(repeated(EMOJI_MIX, 50'000));
        QCOMPARE(TextBounds::colour_glyphs(edit->text()), TextBounds::COLOUR_GLYPHS);
        // A field's own smaller bound stays its own.
        QLineEdit small;
        small.setMaxLength(8);
        small.show();
        QVERIFY(QTest::qWaitForWindowExposed(&small));
        small.setText(QStringLiteral("0123456789"));
        QCOMPARE(small.text(), QStringLiteral("01234567"));
        QVERIFY(small.property("text_bound_word").toString().isEmpty());
    }

    // A view over cells of long and emoji text hands the painter a start of each that covers
    // its width, scrolled by keys and the wheel, and keeps the whole value in its model.
    void cells()
    {
        for (const QString &unit : {EMOJI_MIX, CJK, QStringLiteral("abc ")}) {
            const QString value = repeated(unit, 10'000);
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
            QVERIFY2(probe.longest_cell > 0 && probe.longest_cell <= TextBounds::SHOWN_CHARS + 1,
                     qPrintable(QString::number(probe.longest_cell)));
            QCOMPARE(model.index(59, 3).data().toString(), value);
            QCOMPARE(qobject_cast<BoundedTextDelegate *>(view.itemDelegate()) != nullptr, true);
        }
    }

    void combo_boxes_data()
    {
        QTest::addColumn<bool>("editable");
        QTest::addColumn<QString>("unit");
        QTest::newRow("a list, emoji") << false << EMOJI_MIX;
        QTest::newRow("a list, CJK") << false << CJK;
        QTest::newRow("editable, emoji") << true << EMOJI_MIX;
    }

    // A combo box holding long and emoji texts (a column's name from the data) paints a start
    // of its current one and of each item of its opened list, sizes itself from a bounded
    // length, and keeps every item whole; one of short items keeps its own sizing.
    void combo_boxes()
    {
        QFETCH(bool, editable);
        QFETCH(QString, unit);
        const QString value = repeated(unit, 10'000);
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
        combo->addItem(repeated(unit, 400));
        combo->setCurrentIndex(1);
        QVERIFY(combo->sizeHint().width() < 1000);
        combo->resize(combo->sizeHint());
        combo->repaint();
        if (!editable)
            QVERIFY2(chars_painted(combo) <= TextBounds::SHOWN_CHARS + 1, qPrintable(QString::number(chars_painted(combo))));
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
        QVERIFY2(probe.longest_cell > 0 && probe.longest_cell <= TextBounds::SHOWN_CHARS + 1,
                 qPrintable(QString::number(probe.longest_cell)));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!list->isVisible());
        QCOMPARE(combo->itemText(1), value);

        // Short items: sized as Qt sizes them.
        QCOMPARE(plain->sizeAdjustPolicy(), QComboBox::AdjustToContentsOnFirstShow);
    }

    void shown_and_fitting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max_chars");
        QTest::addColumn<int>("max_colour");
        QTest::addColumn<int>("fits");
        const QString thumbs = QString::fromUtf8("👍👍👍");
        QTest::newRow("short") << QStringLiteral("abc") << 10 << 5 << 3;
        QTest::newRow("cut by characters") << QStringLiteral("abcdef") << 4 << 5 << 4;
        QTest::newRow("never half an emoji") << thumbs << 3 << 5 << 2;
        QTest::newRow("cut by emoji") << thumbs << 10 << 2 << 4;
        QTest::newRow("CJK is no emoji") << QString::fromUtf8("漢漢漢") << 10 << 0 << 3;
        QTest::newRow("sun and star are emoji") << QString::fromUtf8("a☀⭐b") << 10 << 1 << 2;
        QTest::newRow("nothing") << QString() << 10 << 1 << 0;
        QTest::newRow("no room") << QStringLiteral("abc") << 0 << 1 << 0;
    }

    void shown_and_fitting()
    {
        QFETCH(QString, text);
        QFETCH(int, max_chars);
        QFETCH(int, max_colour);
        QFETCH(int, fits);
        QCOMPARE(TextBounds::fitting(text, max_chars, max_colour), qsizetype(fits));
        const QString shown = TextBounds::shown(text, max_chars);
        QCOMPARE(shown == text, text.size() <= max_chars);
        if (shown != text)
            QVERIFY(shown.endsWith(QChar(0x2026)));
    }
};

QTEST_MAIN(TstTextBounds)
#include "tst_cv_text_bounds.moc"
