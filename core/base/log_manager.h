#pragma once

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace velmoracore {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

QString log_level_name(LogLevel level);

struct LogRecord {
    LogLevel level = LogLevel::DEBUG;
    QString text;
    std::optional<QString> details; // the traceback attached with exc_info
    QDateTime time;
};

class LogManager;

// The logger. Safe from any thread.
class Logger {
public:
    explicit Logger(LogManager &manager) : m_manager(manager) {}

    void debug(const QString &text);
    void info(const QString &text);
    // With exc_info, the traceback of the error being handled is attached.
    void warning(const QString &text, bool exc_info = false);
    void error(const QString &text, bool exc_info = false);
    void log(LogLevel level, const QString &text, bool exc_info = false);

private:
    LogManager &m_manager;
};

// Writes "velmora.log" in the "logs" folder of the per-user folder, rotating by size. The
// log is owner-only; a line that cannot be written whole (a full disk) is taken back, so the
// file never ends in half a line, and the failure is told once on the standard error.
class LogManager {
public:
    using Sink = std::function<void(const LogRecord &)>;

    LogManager();
    ~LogManager();

    Logger &get_logger() { return m_logger; }

    // The log file; by default CoreDef::CONFIG_DIR()/logs/velmora.log, fixed at first write.
    QString log_file_path() const;
    void set_log_file_path(const QString &path);
    void set_max_bytes(qint64 max_bytes);

    // Extra receivers of every record (test sinks, consoles). Returns an id for remove_sink.
    int add_sink(Sink sink);
    void remove_sink(int id);

    // Lines below the level stay out of the file (sinks still get every record). DEBUG until
    // the application applies its settings (CoreConf::apply_log_level).
    void set_level(LogLevel level) { m_level.store(int(level)); }
    LogLevel level() const { return LogLevel(m_level.load()); }

    void write(const LogRecord &record);
    void flush();

private:
    void open_locked();
    void close_locked();
    void rotate_locked();
    void append_locked(const QByteArray &bytes);

    mutable QMutex m_mutex;
    QRecursiveMutex m_sink_mutex; // held while sinks run, so remove_sink waits for them
    Logger m_logger;
    QString m_path;
    int m_fd = -1;
    bool m_write_failed = false; // told once until a write succeeds again
    qint64 m_max_bytes = 5 * 1024 * 1024;
    int m_backup_count = 3;
    QList<std::pair<int, Sink>> m_sinks;
    int m_next_sink_id = 1;
    std::atomic<int> m_level{int(LogLevel::DEBUG)};
};

LogManager &log_manager_glbl();
// Shorthand for log_manager_glbl().get_logger().
Logger &get_logger();

// Records every log line while it lives (for tests).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<LogRecord> records() const;
    QList<LogRecord> records(LogLevel level) const;
    // Records whose text contains the given text (at any level, or at the given one).
    int count(const QString &text_part, std::optional<LogLevel> level = std::nullopt) const;
    bool contains(const QString &text_part, std::optional<LogLevel> level = std::nullopt) const
    {
        return count(text_part, level) > 0;
    }
    void clear();

private:
    mutable QMutex m_mutex;
    QList<LogRecord> m_records;
    int m_sink_id = 0;
};

} // namespace velmoracore
