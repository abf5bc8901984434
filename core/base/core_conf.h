#pragma once

#include "core/base/conf_base.h"
#include "core/base/secret_setting.h"
#include "core/cloud/k8s_config_list_setting.h"

namespace velmoracore {

// The core library's settings, "core.conf" in the per-user folder. Add a setting as one
// member line here; its section and key are the parts of its name around "__".
class CoreConf : public ConfBase {
public:
    CoreConf() = default;
    QString get_conf_file_name() const override { return QStringLiteral("core.conf"); }

    ConfSetting<bool> verbose_logging__threading{this, QStringLiteral("verbose_logging"), QStringLiteral("threading"), false};
    ConfSetting<bool> verbose_logging__networking{this, QStringLiteral("verbose_logging"), QStringLiteral("networking"), false};
    ConfSetting<int> verbose_logging__log_websocket_traffic_kb{this, QStringLiteral("verbose_logging"), QStringLiteral("log_websocket_traffic_kb"), 0};
    ConfSetting<bool> debug_mode{this, QStringLiteral("general"), QStringLiteral("debug_mode"), false};

    ConfSetting<QString> network__proxy_host{this, QStringLiteral("network"), QStringLiteral("proxy_host"), QString()};
    ConfSetting<int> network__proxy_port{this, QStringLiteral("network"), QStringLiteral("proxy_port"), 0};
    ConfSetting<QString> network__proxy_user{this, QStringLiteral("network"), QStringLiteral("proxy_user"), QString()};
    // The password itself is in the secret store; the file holds a reference.
    SecretSetting network__proxy_pwd{this, QStringLiteral("network"), QStringLiteral("proxy_pwd")};
    // Extra ssh options for the proxy, stored as the configuration's literal text.
    ConfSetting<QString> network__proxy_custom_ssh{this, QStringLiteral("network"), QStringLiteral("proxy_custom_ssh"), QString()};
    ConfSetting<QString> network__aws_custom_vpc{this, QStringLiteral("network"), QStringLiteral("aws_custom_vpc"), QString()};
    ConfSetting<QString> network__aws_custom_subnet{this, QStringLiteral("network"), QStringLiteral("aws_custom_subnet"), QString()};
    // Embedded web pages accept an invalid certificate of the host they were sent to.
    ConfSetting<bool> network__bypass_ssl_verification{this, QStringLiteral("network"), QStringLiteral("bypass_ssl_verification"), false};

    // The shared MLflow store; the connection string may carry a password: secret store.
    SecretSetting mlflow__db_conn_str{this, QStringLiteral("mlflow"), QStringLiteral("db_conn_str")};
    ConfSetting<QString> mlflow__artifacts_uri{this, QStringLiteral("mlflow"), QStringLiteral("artifacts_uri"), QString()};

    // The container engine of local Cloud Workers: "docker" or "podman".
    ConfSetting<QString> container__engine{this, QStringLiteral("container"), QStringLiteral("engine"), QStringLiteral("docker")};
    // The hosted cloud service's preview address in place of its release one.
    ConfSetting<bool> cloud__preview_saas{this, QStringLiteral("cloud"), QStringLiteral("preview_saas"), false};

    ConfSetting<bool> cloud__local_container_enabled{this, QStringLiteral("cloud"), QStringLiteral("local_container_enabled"), true};
    // The AWS user configurations: a JSON list of objects without their keys (those are in
    // the secret store), and the position of the default one.
    ConfSetting<QString> cloud_config_list{this, QStringLiteral("cloud"), QStringLiteral("config_list"), QStringLiteral("[]")};
    ConfSetting<int> cloud__default_config_index{this, QStringLiteral("cloud"), QStringLiteral("default_config_index"), 0};
    // Development worker images (the account's own) instead of the published ones.
    ConfSetting<bool> development_settings__use_development_ami{this, QStringLiteral("development_settings"), QStringLiteral("use_development_ami"), false};
    // AWS's query APIs (EC2, STS) at this address instead of AWS's own; empty for AWS's.
    ConfSetting<QString> aws__endpoint_url{this, QStringLiteral("aws"), QStringLiteral("endpoint_url"), QString()};
    // How long a script run on a Cloud Worker may take before the run is given up.
    // The provider's guide on copying a worker's files by hand (from the Replicate command).
    ConfSetting<QString> cloud__replication_guide_url{this, QStringLiteral("cloud"), QStringLiteral("replication_guide_url"),
                                                      QStringLiteral("https://docs.aws.amazon.com/AWSEC2/latest/UserGuide/ebs-attaching-volume.html")};
    ConfSetting<int> cloud__run_script_timeout_secs{this, QStringLiteral("cloud"), QStringLiteral("run_script_timeout_secs"), 3600};
    // The number of the last worker named with the default prefix.
    ConfSetting<int> cloud__latest_node_number{this, QStringLiteral("cloud"), QStringLiteral("latest_node_number"), 0};

    // Addresses of the outside services; tests point them at loopback peers.
    ConfSetting<QString> k8s__console_url{this, QStringLiteral("k8s"), QStringLiteral("console_url"), QStringLiteral("https://console.example.com")};
    // The longest wait for one answer of a cluster's workflow scheduler (and of the console
    // asked for its address), in seconds.
    ConfSetting<int> airflow__request_timeout_secs{this, QStringLiteral("airflow"), QStringLiteral("request_timeout_secs"), 30};
    // The Kubernetes cloud-service accounts (their secrets live in the secret store).
    K8sConfigListSetting k8s_config_list{this};
    // The bucket the S3 connection dialog of a debug build offers first (sample data).
    ConfSetting<QString> debug__sample_bucket{this, QStringLiteral("debug"), QStringLiteral("sample_bucket"), QStringLiteral("sample-data")};
    ConfSetting<QString> model_host__url{this, QStringLiteral("model_host"), QStringLiteral("url"), QStringLiteral("https://models.example.com")};
    ConfSetting<QString> container__registry_url{this, QStringLiteral("container"), QStringLiteral("registry_url"), QStringLiteral("https://registry.example.com")};
    ConfSetting<QString> container__image_name{this, QStringLiteral("container"), QStringLiteral("image_name"), QStringLiteral("velmora/worker")};
    ConfSetting<QString> general__website_url{this, QStringLiteral("general"), QStringLiteral("website_url"), QStringLiteral("https://velmora.example.com")};
    // The documentation site and its tutorial, read by VMRDocsPageUrl.
    ConfSetting<QString> general__docs_url{this, QStringLiteral("general"), QStringLiteral("docs_url"), QStringLiteral("https://docs.velmora.example.com/")};
    ConfSetting<QString> general__tutorial_url{this, QStringLiteral("general"), QStringLiteral("tutorial_url"), QStringLiteral("https://docs.velmora.example.com/tutorial/")};

    // EBS disk sizes (GB) a new AWS worker starts with, CPU and GPU types.
    ConfSetting<int> cloud__default_cpu_node_disk_size{this, QStringLiteral("cloud"), QStringLiteral("default_cpu_node_disk_size"), 20};
    ConfSetting<int> cloud__default_gpu_node_disk_size{this, QStringLiteral("cloud"), QStringLiteral("default_gpu_node_disk_size"), 100};
    // The name shown as the author of activity-log entries; the login name by default.
    ConfSetting<QString> current_username{this, QStringLiteral("general"), QStringLiteral("current_username"), default_username()};

    // The share of the machine's memory (percent) that reading one file may ask for: a file
    // that declares more is refused before anything is inflated.
    ConfSetting<int> general__reader_memory_percent{this, QStringLiteral("general"), QStringLiteral("reader_memory_percent"), 80};

    // The application log file.
    QString log_path() const;

    // Sets the process's network proxy from the network section; no proxy when the host is
    // empty. The password is never logged. Returns false (and logs when asked) on failure.
    // On the UI thread the password comes from what the secret store already answered, or
    // follows from a task (unless newer settings were applied meanwhile).
    bool apply_proxy_settings(bool log_errors = false);
    // The log file's level from debug_mode: debug lines only in debug mode.
    void apply_log_level();

    static QString default_username();
};

CoreConf &core_conf_glbl();

} // namespace velmoracore
