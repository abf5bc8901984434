#include "core/cloud/container_helper.h"

#include "core/base/core_conf.h"
#include "core/base/text_cut.h"
#include "core/base/version_number.h"
#include "core/base/vmr_error.h"
#include "core/net/http_json_call.h"
#include "core/os/os_helper.h"
#include "core/os/process_launcher.h"

#include <QProcess>
#include <QUrl>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace velmoracore {

namespace {

// A whole tag that is a dotted version number, with an optional leading "v".
std::optional<VersionNumber> parse_tag_version(const QString &tag)
{
    try {
        return VersionNumber::parse(tag.startsWith(QLatin1Char('v')) ? tag.mid(1) : tag);
    } catch (const ValueError &) {
        return std::nullopt;
    }
}

// major.minor: an image goes with every application of its release line or a later one.
VersionNumber release_line(const VersionNumber &v)
{
    const auto &p = v.parts();
    return VersionNumber::parse(QStringLiteral("%1.%2").arg(p.value(0)).arg(p.value(1)));
}

bool is_valid_image_name(const QString &name)
{
    static const QRegularExpression re(
        QStringLiteral("^[a-z0-9]+(?:[._-][a-z0-9]+)*(?:/[a-z0-9]+(?:[._-][a-z0-9]+)*)*$"));
    return name.size() <= 255 && re.match(name).hasMatch();
}

QString checked_engine(const QString &engine)
{
    if (engine != QLatin1String("docker") && engine != QLatin1String("podman"))
        throw ValueError(QStringLiteral("Unknown container engine ") + engine);
    return engine;
}

struct EngineRun {
    bool started = false;
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the engine with an argument list; never through a shell.
EngineRun run_engine(const QString &engine, const QStringList &args, int timeout_msecs)
{
    QProcess p;
    p.start(checked_engine(engine), args);
    EngineRun r;
    if (!p.waitForStarted(timeout_msecs))
        return r;
    r.started = true;
    if (!p.waitForFinished(timeout_msecs)) {
        p.kill();
        p.waitForFinished(2000);
        throw TimeoutError(QStringLiteral("The container engine %1 did not answer in time").arg(engine));
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

} // namespace

ContainerHelper::ContainerHelper()
    : m_registry_url(core_conf_glbl().container__registry_url),
      m_image_name(core_conf_glbl().container__image_name)
{
}

QString ContainerHelper::image_repository() const
{
    const QUrl url(m_registry_url);
    QString host = url.host();
    if (host.isEmpty())
        host = m_registry_url; // a bare host name
    if (url.port() > 0)
        host += QStringLiteral(":") + QString::number(url.port());
    return host + QStringLiteral("/") + m_image_name;
}

bool ContainerHelper::container_is_running() const
{
    const QString engine = core_conf_glbl().container__engine;
    const EngineRun r = run_engine(engine, {QStringLiteral("info")}, timeout_msecs);
    return r.started && r.exit_code == 0;
}

std::optional<QStringList> ContainerHelper::list_vmr_container_image_versions() const
{
    const QString engine = core_conf_glbl().container__engine;
    const EngineRun r = run_engine(engine, {QStringLiteral("images"), QStringLiteral("--format"), QStringLiteral("{{.Tag}}"),
                                            image_repository()},
                                   timeout_msecs);
    if (!r.started)
        throw IOError(QStringLiteral("The container engine %1 could not be started").arg(engine));
    if (r.exit_code != 0)
        throw IOError(QStringLiteral("The container engine %1 could not list images: %2")
                          .arg(engine, TextCut::start(QString::fromUtf8(r.err).trimmed(), 300)));
    QStringList versions;
    for (const QString &line : QString::fromUtf8(r.out).split(QLatin1Char('\n'))) {
        const QString tag = line.trimmed();
        if (!tag.isEmpty() && tag != QLatin1String("<none>") && !versions.contains(tag))
            versions << tag;
    }
    return versions;
}

bool ContainerHelper::is_valid_image_ref(const QString &image_ref)
{
    // host[:port]/account/name:tag, nothing else.
    static const QRegularExpression re(QStringLiteral(
        "^[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?(?::[0-9]{1,5})?"
        "/[a-z0-9]+(?:[._-][a-z0-9]+)*/[a-z0-9]+(?:[._-][a-z0-9]+)*:[A-Za-z0-9_.-]{1,128}$"));
    return image_ref.size() <= 512 && re.match(image_ref).hasMatch();
}

void ContainerHelper::pull_image(const QString &engine, const QString &image_ref)
{
    checked_engine(engine);
    if (!is_valid_image_ref(image_ref))
        throw ValueError(QStringLiteral("Not a container image reference: ") + TextCut::start(image_ref, 200));
    bool started = false;
    if (OSHelper::is_windows()) {
        started = ProcessLauncher::start_detached(QStringLiteral("cmd.exe"), {QStringLiteral("/c"), QStringLiteral("start"), QStringLiteral("cmd"),
                                                                              QStringLiteral("/k"), engine, QStringLiteral("pull"), image_ref});
    } else if (OSHelper::is_mac()) {
        // Both words were checked above, so the script text holds nothing but them.
        started = ProcessLauncher::start_detached(
            QStringLiteral("osascript"),
            {QStringLiteral("-e"), QStringLiteral("tell application \"Terminal\" to do script \"%1 pull %2\"").arg(engine, image_ref)});
    } else {
        started = ProcessLauncher::start_detached(QStringLiteral("gnome-terminal"),
                                                  {QStringLiteral("--"), engine, QStringLiteral("pull"), image_ref});
    }
    if (!started)
        throw SystemError(QStringLiteral("Could not open a terminal window"));
}

bool ContainerHelper::is_safe_tag(const QString &tag)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_.-]{1,128}$"));
    return re.match(tag).hasMatch();
}

std::pair<QString, std::optional<QString>> ContainerHelper::get_image_tags(const QString &app_version) const
{
    const QUrl base(m_registry_url.trimmed());
    if (!HttpJsonCall::is_usable_base_url(base))
        throw ValueError(QStringLiteral("No valid image registry address is set"));
    if (!is_valid_image_name(m_image_name))
        throw ValueError(QStringLiteral("\"%1\" is not a valid image name").arg(m_image_name));

    QStringList segments{QStringLiteral("v2")};
    segments << m_image_name.split(QLatin1Char('/')) << QStringLiteral("tags") << QStringLiteral("list");
    const HttpReply reply = HttpJsonCall::get(HttpJsonCall::join_path(base, segments), {}, timeout_msecs);
    if (!reply.ok())
        throw ConnectionError(QStringLiteral("Could not list Cloud Worker image versions: %1")
                                  .arg(HttpJsonCall::describe_failure(reply)));
    const auto doc = reply.json();
    if (!doc || !doc->isObject() || !doc->object().value(QLatin1String("tags")).isArray())
        throw ValueError(QStringLiteral("The image registry's answer holds no tag list"));
    QStringList tags;
    for (const QJsonValue &v : doc->object().value(QLatin1String("tags")).toArray()) {
        if (v.isString())
            tags << v.toString();
    }
    return choose_image_tags(app_version, tags);
}

std::pair<QString, std::optional<QString>> ContainerHelper::choose_image_tags(const QString &app_version,
                                                                              const QStringList &tags)
{
    std::optional<VersionNumber> app;
    try {
        app = VersionNumber::parse(app_version.trimmed());
    } catch (const ValueError &) {
        throw ValueError(QStringLiteral("\"%1\" is not a version number").arg(app_version));
    }
    const VersionNumber app_line = release_line(*app);

    std::optional<std::pair<VersionNumber, QString>> suitable, newest;
    for (const QString &tag : tags) {
        if (!is_safe_tag(tag))
            continue;
        const auto v = parse_tag_version(tag);
        if (!v)
            continue;
        if (!newest || *v > newest->first)
            newest = std::make_pair(*v, tag);
        if (release_line(*v) <= app_line && (!suitable || *v > suitable->first))
            suitable = std::make_pair(*v, tag);
    }
    if (!suitable)
        throw ValueError(QStringLiteral("No Cloud Worker image version suits application version %1")
                             .arg(app_version));
    std::optional<QString> newer;
    if (newest && release_line(newest->first) > app_line)
        newer = newest->second;
    return {suitable->second, newer};
}

QString ContainerHelper::safe_container_name(const QString &name)
{
    QString out;
    for (const QChar c : name) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') || c == QLatin1Char('.') ||
                        c == QLatin1Char('-');
        out += ok ? c : QLatin1Char('_');
    }
    if (out.isEmpty() || !out.at(0).isLetterOrNumber())
        out.prepend(QStringLiteral("vmr"));
    return out.left(128);
}

QStringList ContainerHelper::worker_container_args(const QString &engine, const QString &image, const QString &tag,
                                                   const QString &container_name, int host_port, const QString &home_path)
{
    if (engine != QLatin1String("docker") && engine != QLatin1String("podman"))
        throw ValueError(QStringLiteral("Unknown container engine: ") + engine);
    if (!is_safe_tag(tag))
        throw ValueError(QStringLiteral("Not a usable image tag: ") + tag);
    if (home_path.contains(QLatin1Char(':')) || home_path.contains(QLatin1Char(',')) || home_path.isEmpty())
        throw ValueError(QStringLiteral("The container engine cannot mount the folder ") + home_path);
    if (host_port <= 0 || host_port > 65535)
        throw ValueError(QStringLiteral("Not a port: %1").arg(host_port));
    static constexpr int WORKER_PORT = 8765;
    static const QString WORKER_HOME = QStringLiteral("/home/velmora/node_home");
    return {engine,
            QStringLiteral("run"),
            QStringLiteral("--rm"),
            QStringLiteral("--detach"),
            QStringLiteral("--name"),
            safe_container_name(container_name),
            QStringLiteral("--publish"),
            QStringLiteral("127.0.0.1:%1:%2").arg(host_port).arg(WORKER_PORT),
            QStringLiteral("--volume"),
            home_path + QLatin1Char(':') + WORKER_HOME,
            QStringLiteral("--env"),
            QStringLiteral("VELMORA_WORKER_TOKEN"),
            image + QLatin1Char(':') + tag,
            QStringLiteral("velmora-worker"),
            QStringLiteral("--address"),
            QStringLiteral("0.0.0.0"),
            QStringLiteral("--port"),
            QString::number(WORKER_PORT),
            QStringLiteral("--home"),
            WORKER_HOME};
}

} // namespace velmoracore
