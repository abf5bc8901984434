// A model build's log as the status checks hand it out, piece after piece.
#include "worker/worker_model_job.h"

#include <QTest>

using velmora::worker::log_piece;

class TstModelBuildLog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A check that reads the log while the build writes a character gets the log up to it; the
    // next check gets the character whole.
    void pieces_hold_whole_characters_data()
    {
        QTest::addColumn<QByteArray>("log");
        QTest::addColumn<int>("from");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<QString>("piece");
        QTest::addColumn<int>("next");
        const QByteArray line = QString::fromUtf8("caf\u00e9 \U0001F600\n").toUtf8(); // 11 bytes
        QTest::newRow("whole") << line << 0 << false << QString::fromUtf8("caf\u00e9 \U0001F600\n") << 11;
        QTest::newRow("ends inside the emoji") << line.left(8) << 0 << false << QString::fromUtf8("caf\u00e9 ") << 6;
        QTest::newRow("the rest, from the emoji") << line << 6 << false << QString::fromUtf8("\U0001F600\n") << 11;
        QTest::newRow("ends inside the letter") << line.left(4) << 0 << false << "caf" << 3;
        QTest::newRow("nothing new") << line << 11 << false << QString() << 11;
        QTest::newRow("past the end, as asked") << line << 20 << false << QString() << 11;
        // A build that ended writes no more: what it left is told, whatever it is.
        QTest::newRow("ended inside a character") << line.left(8) << 0 << true << QString::fromUtf8(line.left(8)) << 8;
    }
    void pieces_hold_whole_characters()
    {
        QFETCH(QByteArray, log);
        QFETCH(int, from);
        QFETCH(bool, ended);
        QFETCH(QString, piece);
        QFETCH(int, next);
        qint64 at = -1;
        QCOMPARE(log_piece(log, from, ended, &at), piece);
        QCOMPARE(at, qint64(next));
    }
};

QTEST_GUILESS_MAIN(TstModelBuildLog)
#include "tst_model_build_log.moc"
