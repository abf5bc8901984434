#include <QTest>
class TstWorkerRecords : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(TstWorkerRecords)
#include "tst_worker_records.moc"
