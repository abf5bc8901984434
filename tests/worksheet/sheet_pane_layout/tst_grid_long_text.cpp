// The worksheet grid over a CSV of long emoji and CJK cells, shown and scrolled as a user
// does: each cell hands the painter a start of its text that covers its width, and the frame
// and the model keep every value whole.
#include "core/data/io/csv_reader.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"
#include "support/view_scroll.h"

#include <QApplication>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTest>

using namespace velmora;

namespace {

// The longest text a paint of the grid's cells hands to the style.
class CellProbe : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        if (element == CE_ItemViewItem)
            if (const auto *o = qstyleoption_cast<const QStyleOptionViewItem *>(option)) {
                longest = std::max(longest, o->text.size());
                ++cells;
            }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    mutable qsizetype longest = 0;
    mutable int cells = 0;
};

} // namespace

class TstGridLongText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scrolled_grid_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QSize>("size");
        QTest::newRow("emoji, 1600x1000") << QString::fromUtf8("é漢👍") << QSize(1600, 1000);
        QTest::newRow("emoji, 1100x720") << QString::fromUtf8("é漢👍") << QSize(1100, 720);
        QTest::newRow("CJK, 1100x720") << QString::fromUtf8("漢字かな") << QSize(1100, 720);
    }

    void scrolled_grid()
    {
        QFETCH(QString, unit);
        QFETCH(QSize, size);
        QString value;
        while (value.size() < 10'000)
            value += unit;
        QByteArray csv = "a,b,c\n";
        for (int r = 0; r < 100; ++r)
            csv += (QStringLiteral("%1%2,%1,%1\n").arg(value).arg(r)).toUtf8();
        const velmoracore::DataFrame df = velmoracore::read_csv_bytes(csv);
        QCOMPARE(df.num_rows(), 100);

        VMRTM model(nullptr, df);
        CellProbe probe;
        QTableView view;
        view.setStyle(&probe);
        WSTabUI::set_table_view_settings(&view);
        view.setModel(&model);
        view.resize(size);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(velmoratest::scroll_as_a_user(view, model.index(0, 1), 1, 5));
        view.repaint();
        QVERIFY(view.verticalScrollBar()->value() > 0);
        QVERIFY(probe.cells > 0);
        // A start of each cell that crosses its width, never the whole of it.
        QVERIFY2(probe.longest > 0 && probe.longest <= 301, qPrintable(QString::number(probe.longest)));
        QCOMPARE(model.index(99, 0).data().toString(), value + QStringLiteral("99"));
        QCOMPARE(model.index(99, 2).data().toString(), value);
    }
};

QTEST_MAIN(TstGridLongText)
#include "tst_grid_long_text.moc"
