#pragma once

// Runs s3rver (npm, installed by scripts/install-deps.sh) on a free loopback port with one
// fixture bucket, for tests that read S3 through the real worker. Stopped with the object.
//
//   velmoratest::S3rverFixture s3;
//   QVERIFY2(s3.start(), qPrintable(s3.error()));
//   QVERIFY(s3.put_objects({{"data/a.csv", "x\n1\n"}}));

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <optional>
#include "support/test_waits.h"

namespace velmoratest {

class S3rverFixture {
public:
    static inline const QString BUCKET = QStringLiteral("fixture");
    static inline const QString KEY_ID = QStringLiteral("S3RVER");
    static inline const QString SECRET = QStringLiteral("S3RVER");
    static inline const QString REGION = QStringLiteral("us-east-1");

    S3rverFixture() = default;
    ~S3rverFixture();
    S3rverFixture(const S3rverFixture &) = delete;
    S3rverFixture &operator=(const S3rverFixture &) = delete;

    bool start(int timeout_msecs = velmora_test::wait_ms());
    QString error() const { return m_error; }
    QString url() const;
    int port() const { return m_port; }

    // Puts objects (key in the bucket, content) straight into the bucket, signed as any S3
    // client would sign them.
    bool put_objects(const QList<QPair<QString, QByteArray>> &objects);
    // The object's content, or nothing when S3 does not answer it.
    std::optional<QByteArray> get_object(const QString &key);
    // The keys under prefix (one request per page, every page).
    QStringList list_keys(const QString &prefix = QString());

private:
    QTemporaryDir m_dir;
    QProcess m_proc;
    int m_port = 0;
    QString m_error;
};

} // namespace velmoratest
