#include <QTest>
class TstWorkerFiles : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(TstWorkerFiles)
#include "tst_worker_files.moc"
