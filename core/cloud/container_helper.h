#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace velmoracore {

// Cloud Worker container images in the image registry (core settings container__registry_url
// and container__image_name).
//
// Wire form of the tag list (the registry's HTTP API):
//   GET <registry>/v2/<image name>/tags/list
//   200 -> {"name": "velmora/worker", "tags": ["1.0.0", "1.0.2", "1.1.0", "latest"]}
//
// Tags are compared as version numbers; tags that are not version numbers ("latest") are
// ignored. An image goes with an application whose major.minor is at least the image's.
class ContainerHelper {
public:
    // Reads the registry address and the image name from the core settings.
    ContainerHelper();

    // (the newest image version this application can use, a newer image version that needs
    // a newer application or absent). Throws ConnectionError when the tags cannot be listed
    // and ValueError when they cannot be compared with the application's version or none
    // suits it. Only tags made of [A-Za-z0-9_.-] (at most 128) are ever returned.
    std::pair<QString, std::optional<QString>> get_image_tags(const QString &app_version) const;

    // The choice of get_image_tags over a given tag list.
    static std::pair<QString, std::optional<QString>> choose_image_tags(const QString &app_version,
                                                                        const QStringList &tags);
    static bool is_safe_tag(const QString &tag);

    int timeout_msecs = 30000;

    // The worker image's repository reference: the registry's host, "/", the image name.
    QString image_repository() const;
    // Whether the engine that container__engine names at the call answers; false when it is
    // not installed or not running. Throws TimeoutError when it does not answer in time.
    // Safe from any thread.
    bool container_is_running() const;
    // The worker image's versions the engine holds locally, in the engine's order (untagged
    // images left out; the texts are the engine's, unchecked). Throws IOError when the engine
    // cannot list them. Safe from any thread.
    std::optional<QStringList> list_vmr_container_image_versions() const;
    // Opens a terminal window that runs "<engine> pull <image_ref>" as an argument list and
    // returns at once. Throws ValueError for an engine other than docker or podman or an image
    // reference other than host/account/name:tag, SystemError when no window could start.
    static void pull_image(const QString &engine, const QString &image_ref);
    static bool is_valid_image_ref(const QString &image_ref);

    // The container engine's command line that runs the worker image, as an argument list
    // (never through a shell): the worker listens on host_port of the loopback address only,
    // home_path is its home, and the access token comes from the environment variable
    // VELMORA_WORKER_TOKEN (named, not valued, so it never shows in a process list).
    // Throws ValueError for an engine other than docker or podman, an unsafe image tag, or a
    // home path the engine's volume syntax cannot carry (":" or ",").
    static QStringList worker_container_args(const QString &engine, const QString &image, const QString &tag,
                                             const QString &container_name, int host_port, const QString &home_path);
    // Docker and Podman accept [a-zA-Z0-9][a-zA-Z0-9_.-]* as a container name.
    static QString safe_container_name(const QString &name);

private:
    QString m_registry_url;
    QString m_image_name;
};

} // namespace velmoracore
