// The boxes users type and paste many lines into, in every form that has one (the final formula,
// a filter, the SQL query, a Cloud Worker's startup script, a step's code, a model's
// description, a graph's features, a comment): a 1 MB line pasted after a click is taken whole,
// comes in in pieces between turns of the event loop, is laid out in bounded blocks, and a key
// typed after it goes in at its end.
#include "forms/adaptive_entry_form/adaptive_entry_form.h"
#include "forms/automl_form/automl_form.h"
#include "forms/chart_form/chart_form.h"
#include "forms/cluster_start_form/cluster_start_form.h"
#include "forms/expression_form/expression_form.h"
#include "forms/row_sieve_form/row_sieve_form.h"
#include "forms/sql_browsing_form/sql_browsing_form.h"
#include "forms/teamwork_form/teamwork_form.h"
#include "app/bounded_text/value_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <ctime>
#include <functional>
#include <memory>

using namespace velmora;

namespace {

// A form set up on its window (the form kept while the window lives), and the name of its box.
struct Form {
    std::function<std::shared_ptr<void>(QDialog *)> setup;
    const char *box;
};

template <typename Ui> std::function<std::shared_ptr<void>(QDialog *)> set_up()
{
    return [](QDialog *w) {
        auto ui = std::make_shared<Ui>();
        ui->setupUi(w);
        return std::shared_ptr<void>(ui);
    };
}

const QList<std::pair<const char *, Form>> &forms()
{
    static const QList<std::pair<const char *, Form>> list{
        {"final formula", {set_up<Ui_ExpressionForm>(), "formulaTextEdit"}},
        {"filter", {set_up<Ui_RowSieveForm>(), "filterTextEdit"}},
        {"SQL query", {set_up<Ui_sql_browsing_form_widget>(), "sql_query_text_edit"}},
        {"startup script", {set_up<Ui_K8sLaunchDialog>(), "startup_script_edit"}},
        {"step code", {set_up<Ui_AdaptiveEntryForm>(), "mainPlainTextEdit"}},
        {"model description", {set_up<Ui_build_model_dialog>(), "model_desc_text_edit"}},
        {"graph features", {set_up<Ui_ChartForm>(), "additionalFeaturesTextEdit"}},
        {"comment", {set_up<Ui_TeamworkForm>(), "msg_text_edit"}},
    };
    return list;
}

QString line_of(const QString &unit, qsizetype chars)
{
    return unit.repeated(chars / unit.size());
}

double cpu_msec()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

} // namespace

class TstMultiLineBoxes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void a_long_line_is_taken_whole_data()
    {
        QTest::addColumn<int>("form");
        QTest::addColumn<QString>("line");
        for (int i = 0; i < forms().size(); ++i)
            for (const auto &[name, unit] : {std::pair{"ASCII", QStringLiteral("select 1;")},
                                             std::pair{"CJK", QString::fromUtf8("漢字かな")},
                                             std::pair{"keycaps", QString::fromUtf8("1\u20E3")}})
                QTest::addRow("%s, 1 MB of %s", forms()[i].first, name) << i << line_of(unit, 1'000'000);
    }

    void a_long_line_is_taken_whole()
    {
        QFETCH(int, form);
        QFETCH(QString, line);
        const Form &f = forms()[form].second;
        QDialog window;
        const std::shared_ptr<void> ui = f.setup(&window);
        window.resize(700, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *box = window.findChild<ValueEdit *>(QLatin1String(f.box));
        QVERIFY2(box, f.box);
        QVERIFY(box->isVisible());
        QTest::mouseClick(box->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_COMPARE(QApplication::focusWidget(), box);
        QApplication::clipboard()->setText(line);

        // Turns of the event loop while the line comes in, and the longest step between them.
        int turns = 0;
        double longest = 0, last = cpu_msec();
        QTimer turn;
        turn.setInterval(0);
        connect(&turn, &QTimer::timeout, this, [&] {
            ++turns;
            const double now = cpu_msec();
            longest = std::max(longest, now - last);
            last = now;
        });
        turn.start();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        QTRY_VERIFY(!box->loading());
        turn.stop();
        // In pieces, the event loop turning between them.
        QVERIFY2(turns >= line.size() / ValueEdit::LOAD_CHARS - 1, qPrintable(QString::number(turns)));
        QCOMPARE(box->value().size(), line.size());
        QVERIFY(box->value() == line);
        QVERIFY2(box->property("text_bound_word").toString().isEmpty(), qPrintable(box->property("text_bound_word").toString()));
        int widest = 0;
        for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next())
            widest = std::max(widest, b.length());
        QVERIFY2(widest <= ValueEdit::CHUNK_CHARS + 1, qPrintable(QString::number(widest)));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("!"));
        QVERIFY(box->value() == line + QLatin1Char('!'));
        window.grab();
        qInfo("%d turns of the event loop, the longest step between two %.1f ms of the UI thread", turns, longest);
        // A loose bound for the record of a busy machine: laid out whole, a line took seconds.
        QVERIFY2(longest < 1'000, qPrintable(QString::number(longest)));
    }
};

QTEST_MAIN(TstMultiLineBoxes)
#include "tst_multi_line_boxes.moc"
