// The registered-model search dialog: the filter it sends, the version texts, choosing a row and
// its versions, and a search against a silent worker ending in a time-out.
#include "modeling/modeling_prompts/search_models_dialog.h"
#include "modeling/modeling_prompts/search_models_thread.h"

#include "app/glyph_library/icon_manager.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/worksheet_manager.h"
#include "forms/estimator_lookup_form/estimator_lookup_form.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QPushButton>
#include <QTest>
#include <QTimeZone>

using namespace velmora;
using velmora::test::ModalBoxDriver;
using velmoracore::ModelSearchResult;

namespace {

// Reads the date as local time, so the texts expected below, such as 22:13, hold in whatever time
// zone the test runs.
qint64 local_secs(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi)).toSecsSinceEpoch();
}

// The versions go in as latest, staging, production, which is not the order in which the dialog
// offers them. An absent version is nullopt; 0 counts as a real version.
ModelSearchResult result(const QString &name, std::optional<qint64> latest, std::optional<qint64> staging,
                         std::optional<qint64> prod)
{
    ModelSearchResult r;
    r.model_name = name;
    r.latest_v = latest;
    r.latest_staging_v = staging;
    r.latest_prod_v = prod;
    return r;
}

// Keeps the display order, so comparing the list checks the order of the entries as well as their
// presence.
QStringList items(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

} // namespace

// Qt Test runs the private slots in declaration order and calls filter() and version_texts() once
// per row of their _data slot.
class TstSearchModelsDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { init_glyph_resources(); }

    void filter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("b64");
        QTest::newRow("empty") << "" << "";
        // Two spaces are the bytes 20 20, which encode to ICA=; a trimmed filter would come out
        // empty like the row above.
        QTest::newRow("blanks kept") << "  " << "ICA=";
        // In UTF-8 the ü takes two bytes, so K and ü give 4B C3 BC, the leading S8O8.
        QTest::newRow("non-ASCII from UTF-8") << "Kündigung" << "S8O8bmRpZ3VuZw==";
    }
    void filter()
    {
        QFETCH(QString, text);
        QFETCH(QString, b64);
        QCOMPARE(SearchModelsDialog::filter_of(text), b64);
    }

    void version_texts_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<qint64>("stamp"); // 0: none
        QTest::addColumn<QString>("text");
        const qint64 nov = local_secs(2023, 11, 14, 22, 13);
        QTest::newRow("none") << qint64(0) << nov << "";
        QTest::newRow("no time") << qint64(3) << qint64(0) << " 3  ";
        QTest::newRow("seconds") << qint64(3) << nov << " 3  (Nov 14 2023 22:13) ";
        // The same instant in milliseconds must give the same text as in seconds; the extra 456 ms
        // are dropped.
        QTest::newRow("milliseconds") << qint64(3) << nov * 1000 + 456 << " 3  (Nov 14 2023 22:13) ";
        // The lower bound is inclusive: midnight on 1 January 2015 still shows its date, while one
        // minute earlier leaves just the version.
        QTest::newRow("first instant of 2015") << qint64(1) << local_secs(2015, 1, 1, 0, 0) << " 1  (Jan 01 2015 00:00) ";
        QTest::newRow("before 2015") << qint64(1) << local_secs(2014, 12, 31, 23, 59) << " 1  ";
        QTest::newRow("in the future") << qint64(2) << QDateTime::currentSecsSinceEpoch() + 86400 << " 2  ";
    }
    void version_texts()
    {
        QFETCH(qint64, version);
        QFETCH(qint64, stamp);
        QFETCH(QString, text);
        // Zero in the table becomes nullopt here, so these rows cannot exercise a real version 0;
        // the "all three" row in choosing_rows() does.
        QCOMPARE(SearchModelsDialog::_get_version_str(version ? std::optional(version) : std::nullopt,
                                                      stamp ? std::optional(stamp) : std::nullopt),
                 text);
    }

    // Rows after a search; choosing one offers its channels; a placeholder row cannot be chosen.
    void choosing_rows()
    {
        auto wsm = std::make_shared<velmoracore::WorksheetManager>();
        SearchModelsDialog d(nullptr, wsm);
        // The dialog is never shown, so isVisible() would be false regardless; isHidden() reports
        // the button's own state.
        QVERIFY(d.ui->buttonBox->button(QDialogButtonBox::Ok)->isHidden());
        QCOMPARE(d.ui->results_tree->topLevelItemCount(), 0);
        // Never started: it merely carries a finished result into _search_finished(), so no worker
        // is needed.
        SearchModelsThread done(&d, wsm);
        done.op_result.set_success();
        done.model_search_results = velmoracore::ModelSearchResults{
            {result("only latest", 4, std::nullopt, std::nullopt), result("staged", std::nullopt, 2, 1),
             result("all three", 0, 2, 1)}};
        d._search_finished(&done);
        QCOMPARE(d.ui->results_tree->topLevelItemCount(), 3);
        QCOMPARE(d.ui->results_tree->topLevelItem(0)->text(0), QStringLiteral("only latest  "));
        QCOMPARE(d.ui->v_to_use_label->text(), QStringLiteral("Please select a model, or"));
        struct Case {
            int row;
            QStringList offered;
            QString current;
        };
        // Latest becomes current whenever the model has it, although it is listed last; without it
        // production comes before staging. Row 2 has latest = 0, which must still be offered.
        for (const Case &c : {Case{0, {"latest"}, "latest"}, Case{1, {"production", "staging"}, "production"},
                              Case{2, {"production", "staging", "latest"}, "latest"}}) {
            d.ui->results_tree->setCurrentItem(d.ui->results_tree->topLevelItem(c.row));
            QCOMPARE(items(d.ui->v_to_use_combo), c.offered);
            QCOMPARE(d.ui->v_to_use_combo->currentText(), c.current);
            QVERIFY(!d.ui->buttonBox->button(QDialogButtonBox::Ok)->isHidden());
        }
        QCOMPARE(d.selected_model, std::optional<QString>("all three"));

        // A successful search without results must also drop the earlier choice, "all three",
        // which is no longer in the list.
        SearchModelsThread none(&d, wsm);
        none.op_result.set_success();
        d._search_finished(&none);
        QCOMPARE(d.ui->results_tree->topLevelItem(0)->text(0), QStringLiteral("No model found..  "));
        QVERIFY(!(d.ui->results_tree->topLevelItem(0)->flags() & Qt::ItemIsSelectable));
        QVERIFY(!d.selected_model);
    }

    // A worker that never answers: the search ends failed by the client's time-out and a new
    // search may start.
    void silent_worker_times_out()
    {
        // The worker holds its answers for 6000 ms and the client gives up after 1000 ms, so the
        // time-out comes first.
        velmoratest::WorkerFixture worker({.hold_answers_msecs = 6000});
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto [client, id, made] = velmoracore::api_manager_glbl().create_worker(worker.node());
        Q_UNUSED(made);
        QVERIFY(client);
        client->timeout_msecs = 1000;
        auto wsm = std::make_shared<velmoracore::WorksheetManager>(worker.node());
        wsm->webs_client = client;
        wsm->api_manager = &velmoracore::api_manager_glbl();
        // Declared before the dialog, so it is destroyed after it.
        QWidget owner;
        SearchModelsDialog d(&owner, wsm);
        ModalBoxDriver boxes;
        d._on_search();
        QVERIFY(d.search_models_thread_is_running);
        QCOMPARE(d.ui->results_tree->topLevelItem(0)->text(0), QStringLiteral("Searching models.."));
        // The first search is still pending, so this call just raises a box; that is the first of
        // the two counted below.
        d._on_search();
        QCOMPARE(boxes.last().text, QStringLiteral("Still working on searching models. Please retry in a moment"));
        QTRY_VERIFY_WITH_TIMEOUT(!d.search_models_thread_is_running, velmora_test::wait_ms());
        // Waited for separately, since the failure box may appear after the running flag is
        // cleared.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 2, velmora_test::wait_ms());
        QVERIFY(boxes.last().text.contains(QStringLiteral("Could not search model..")));
        // A failed search removes the "Searching models.." row and leaves the tree empty, unlike a
        // successful one without matches, which leaves a placeholder.
        QCOMPARE(d.ui->results_tree->topLevelItemCount(), 0);
    }
};

QTEST_MAIN(TstSearchModelsDialog)
#include "tst_search_models_dialog.moc"
