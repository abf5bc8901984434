#pragma once

#include "app/job_base/vmr_thread.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace velmora {

// Reads, off the UI thread, what opening a file with the application's extension needs: its
// first bytes (a zip archive is a worksheet), or after the user's Yes the configuration text
// it holds. A stalled disk or network mount then holds this task, never the window.
class ConfigFileReadThread : public VMRThread {
    Q_OBJECT
public:
    enum class Part { KIND, TEXT };
    struct Result {
        bool is_zip = false;
        // Part::TEXT only. It may hold secrets: it goes to the settings dialog, never to a log.
        QString text;
    };
    using Read = std::function<Result(const QString &file_path, Part part, const std::function<bool()> &should_stop)>;

    // The settings read a few lines of INI: a larger file is refused, never cut.
    static constexpr qint64 MAX_CONFIG_BYTES = qint64(1) << 20;

    // read: empty for read_file.
    ConfigFileReadThread(QObject *parent, QString file_path, Part part, Read read = {});
    void purge_payload() override;

    // KIND: whether the file starts like a zip archive (false also when it cannot be read).
    // TEXT: the whole text, at most MAX_CONFIG_BYTES; IOError "Could not read <path>: <why>"
    // when the file cannot be read or is larger. Throws ReadCancelled once should_stop is true.
    static Result read_file(const QString &file_path, Part part, const std::function<bool()> &should_stop);

    const QString file_path;
    const Part part;
    std::optional<Result> result;
    std::exception_ptr error;

protected:
    void _run() override;

private:
    Read m_read;
};

} // namespace velmora
