/*
 * Talks JSON over HTTP to a region's console to fetch model tokens, workers, templates, sizes and
 * saved connections, to change passwords and to generate code. A request method checks the console
 * address first, builds its URL with api_url and sends through call, which adds the login token
 * and renews it once; reset_password alone sends without one. Replies that must be a JSON object
 * mostly pass through answer_object, and refused ones become results in failure. Methods hand back
 * a value paired with an OPResult, and gpt_get_code also throws. The console address is fixed at
 * construction, while the token manager is shared by the account's clients.
 */
#include "core/net/k8s_console_client.h"

#include "core/base/core_conf.h"
#include "core/base/vmr_error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>
#include <QUuid>

namespace velmoracore {

// Settles the two things later requests depend on: the account's token manager and the console
// address. The address is trimmed before the emptiness test, so a host_url of blanks only also
// falls back to the core setting. Both may be empty; that is no error here, because the request
// methods test the address before sending.
K8sConsoleClient::K8sConsoleClient(const K8sRegion &region)
{
    // The region's account may be replaced on the UI thread meanwhile: one copy serves the client.
    const K8sConfig account = region.account();
    k8s_token_manager = K8sTokenManager::for_account(account);
    m_console_url = account.host_url.trimmed();
    if (m_console_url.isEmpty())
        m_console_url = QString(core_conf_glbl().k8s__console_url).trimmed();
}

// Puts "api" and "v1" in front of the caller's segments, so callers pass only what follows the
// version: {"models", "m1", "token"} leads to <console>/api/v1/models/m1/token. Ids are passed as
// segments of their own, not glued into a longer string. The address is not checked here; callers
// test it with is_usable_base_url.
QUrl K8sConsoleClient::api_url(const QStringList &segments) const
{
    return HttpJsonCall::join_path(QUrl(m_console_url), QStringList{QStringLiteral("api"), QStringLiteral("v1")} + segments);
}

// Common path of the requests that may carry a token. It does not turn failures into results: the
// caller gets the last reply, or the token manager's reply when no token could be had, and must
// test ok() itself.
HttpReply K8sConsoleClient::call(const QByteArray &verb, const QUrl &url, const std::optional<QJsonDocument> &body) const
{
    // A fixed token takes the place of the account's login, so this branch returns at once: the
    // token manager is not asked, and the renewal loop below is not reached.
    if (fixed_access_token) {
        // A POST without a body is sent as an empty JSON object, the same as in the branch for the
        // account's login below. For other verbs a missing body stays missing, and then no content
        // type is named either.
        const std::optional<QJsonDocument> sent = verb == "POST" ? body.value_or(QJsonDocument(QJsonObject())) : body;
        return call_raw(verb, url, sent ? sent->toJson(QJsonDocument::Compact) : QByteArray(),
                        sent ? QByteArrayLiteral("application/json") : QByteArray());
    }
    // Decided once, before the loop, so both attempts agree on whether a token is needed. Without
    // a login the request goes out with no Authorization header, and a 401 is returned to the
    // caller without a second try.
    const bool logged_in = k8s_token_manager && k8s_token_manager->has_refresh_token();
    // Runs at most twice. The headers are built anew in each round, so the second attempt carries
    // the renewed token and not the refused one. The timeout holds for each request, not for the
    // whole call, so a call that resends can last longer than timeout_msecs.
    for (int attempt = 0;; ++attempt) {
        HttpJsonCall::Headers headers;
        if (logged_in) {
            HttpReply token_reply;
            const QString token = k8s_token_manager->access_token(m_console_url, timeout_msecs, &token_reply);
            // With a login but no token the request itself is not sent. The token request's own
            // reply is returned in its place, so the caller reports why the login could not be
            // used. Changing 403 to 401 matters to failure(), which sets is_unauthorized for 401
            // only.
            if (token.isEmpty()) {
                // A refused refresh token is a refused login.
                if (token_reply.http_status == 403)
                    token_reply.http_status = 401;
                return token_reply;
            }
            headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toUtf8()});
        }
        HttpReply reply;
        if (verb == "GET") {
            reply = HttpJsonCall::get(url, headers, timeout_msecs);
        } else if (verb == "POST") {
            reply = HttpJsonCall::post_json(url, body.value_or(QJsonDocument(QJsonObject())), headers, timeout_msecs);
        } else {
            // The type is named only when there is content: a DELETE without a body goes out with
            // empty bytes and no Content-Type, while a PUT with an entry is marked as JSON.
            if (body)
                headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
            reply = HttpJsonCall::send(verb, url, headers, body ? body->toJson(QJsonDocument::Compact) : QByteArray(),
                                       timeout_msecs);
        }
        // Only the first 401 of a logged-in request leads to a resend. Dropping the cached token
        // first is what makes the next round ask for another one; a 401 on attempt 1 is returned
        // as it is, which keeps a console that refuses each token from causing an endless loop.
        if (reply.http_status == 401 && logged_in && attempt == 0) {
            k8s_token_manager->invalidate_access_token();
            continue;
        }
        return reply;
    }
}

// Expects a reply that is not ok(). Status 401 is the one case marked for the caller, by both
// is_unauthorized and error_code; for other statuses error_code stays as OPResult::fail left it,
// and the status shows only through the described text.
OPResult K8sConsoleClient::failure(const QString &context, const HttpReply &reply) const
{
    OPResult r = OPResult::fail(context, HttpJsonCall::describe_failure(reply));
    r.is_unauthorized = reply.http_status == 401;
    if (r.is_unauthorized)
        r.error_code = 401;
    return r;
}

// Sets result on each path, and the returned object is present exactly when result is a success.
// Callers can therefore test the optional alone and pass result on unchanged when it is empty.
std::optional<QJsonObject> K8sConsoleClient::answer_object(const QString &context, const HttpReply &reply,
                                                          OPResult &result) const
{
    // The status is tested before the body is read, since a refusal may also carry a JSON object,
    // such as {"message": "..."}, which must not pass for an answer.
    if (!reply.ok()) {
        result = failure(context, reply);
        return std::nullopt;
    }
    const auto doc = reply.json();
    // A valid JSON array is refused here as well: the callers look up named fields, so only an
    // object will do.
    if (!doc || !doc->isObject()) {
        result = OPResult::fail(context, QStringLiteral("The answer of %1 is not a JSON object").arg(m_console_url));
        return std::nullopt;
    }
    result = OPResult::ok();
    return doc->object();
}

// Asks for a token of one model; upload changes both the request's flag and the wording of a
// failure. It reads the reply itself rather than through answer_object, so an unreadable body and
// a missing token end in the same message.
std::pair<std::optional<QString>, OPResult> K8sConsoleClient::get_model_token(const QString &model_id,
                                                                              bool upload) const
{
    const QString context = upload ? QStringLiteral("Could not get an upload token for the model")
                                   : QStringLiteral("Could not get an access token for the model");
    const QUrl base(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(base))
        return {std::nullopt, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    // The id is a path segment of the request, so without it the address would not name a model.
    if (model_id.isEmpty())
        return {std::nullopt, OPResult::fail(context, QStringLiteral("The model has no id"))};

    const QUrl url = api_url({QStringLiteral("models"), model_id, QStringLiteral("token")});
    const HttpReply reply = call("POST", url, QJsonDocument(QJsonObject{{QStringLiteral("upload"), upload}}));
    if (!reply.ok())
        return {std::nullopt, failure(context, reply)};
    const auto doc = reply.json();
    // A body that is not an object, a missing field and a value that is not text all give an empty
    // string, so the one test below covers them together with an empty token.
    const QString token = doc && doc->isObject() ? doc->object().value(QLatin1String("token")).toString()
                                                 : QString();
    if (token.isEmpty())
        return {std::nullopt, OPResult::fail(context, QStringLiteral("The console's answer holds no token"))};
    return {token, OPResult::ok()};
}

// Returns the services in the console's order. An empty array is a success with no services,
// whereas a missing list is a failure, so callers need the result to tell the two apart.
std::pair<QList<ExperimentService>, OPResult> K8sConsoleClient::get_experiment_services() const
{
    const QString context = QStringLiteral("Could not get the experiment services of the region");
    const QUrl base(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(base))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    const HttpReply reply = call("GET", api_url({QStringLiteral("experiment_services")}));
    if (!reply.ok())
        return {{}, failure(context, reply)};
    const auto doc = reply.json();
    const QJsonValue list = doc && doc->isObject() ? doc->object().value(QLatin1String("experiment_services")) : QJsonValue();
    if (!list.isArray())
        return {{}, OPResult::fail(context, QStringLiteral("The console's answer holds no list of experiment services"))};
    QList<ExperimentService> services;
    // Entries that are not objects are skipped and the rest are kept. The worker, template and
    // size lists differ: there one bad entry fails the whole answer.
    for (const QJsonValue &v : list.toArray())
        if (v.isObject())
            services << ExperimentService::from_json(v.toObject());
    return {services, OPResult::ok()};
}

namespace {
// The console's own words on success; none when it said nothing.
OPResult message_result(const HttpReply &reply)
{
    // The body is optional on success. One that is empty or not JSON just yields no message and
    // does not turn the outcome into a failure.
    const auto doc = reply.json();
    const QString message = doc && doc->isObject() ? doc->object().value(QLatin1String("message")).toString() : QString();
    return OPResult::ok(message.isEmpty() ? std::nullopt : std::optional<QString>(message));
}
} // namespace

// Goes through call, so the account's token is sent and a refused one is renewed before the
// password request is repeated. The context text names no password, and the method adds neither
// one to the result.
OPResult K8sConsoleClient::change_password(const QString &email, const QString &old_password,
                                           const QString &new_password) const
{
    const QString context = QStringLiteral("Could not change the password");
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return OPResult::fail(context, QStringLiteral("No valid console address is set"));
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("old_password"), old_password},
                           {QStringLiteral("new_password"), new_password}};
    const HttpReply reply = call("POST", api_url({QStringLiteral("auth"), QStringLiteral("change_password")}), QJsonDocument(body));
    return reply.ok() ? message_result(reply) : failure(context, reply);
}

OPResult K8sConsoleClient::reset_password(const QString &email, const std::optional<QString> &temp_code,
                                          const std::optional<QString> &new_password) const
{
    // Both values are needed to set a password. If either is absent, the body holds the e-mail
    // alone, which asks the console to send a code, and the failure text follows the same choice.
    const bool with_code = temp_code && new_password;
    const QString context = with_code ? QStringLiteral("Could not reset the password")
                                      : QStringLiteral("Could not send a password reset code");
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return OPResult::fail(context, QStringLiteral("No valid console address is set"));
    QJsonObject body{{QStringLiteral("email"), email}};
    if (with_code) {
        body.insert(QStringLiteral("temp_code"), *temp_code);
        body.insert(QStringLiteral("new_password"), *new_password);
    }
    // No login is needed (the user forgot the password): the request goes without a token.
    const QUrl url = api_url({QStringLiteral("auth"), QStringLiteral("reset_password")});
    // Bypasses call on purpose of the empty header list: neither the account's token nor
    // fixed_access_token is attached, and a 401 is not tried again. It still reaches failure(), so
    // is_unauthorized is set for it.
    const HttpReply reply = HttpJsonCall::post_json(url, QJsonDocument(body), {}, timeout_msecs);
    return reply.ok() ? message_result(reply) : failure(context, reply);
}

// Reports trouble in two ways. A console that cannot be reached and a malformed answer are thrown,
// as ConnectionError and ValueError, while a status that refuses the request comes back as a
// failed result. Callers must be ready for both.
std::pair<std::optional<QString>, OPResult> K8sConsoleClient::gpt_get_code(const QString &user_query,
                                                                           const QString &code_language,
                                                                           const std::optional<QString> &sample_data) const
{
    const QString context = QStringLiteral("Could not generate code with GPT");
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        throw ConnectionError(context + QStringLiteral(": no valid console address is set"));
    // sample_data is always part of the body: without a sample the field is sent as an explicit
    // null instead of being left out.
    const QJsonObject body{
        {QStringLiteral("user_query"), user_query},
        {QStringLiteral("code_language"), code_language},
        {QStringLiteral("sample_data"), sample_data ? QJsonValue(*sample_data) : QJsonValue(QJsonValue::Null)},
    };
    const HttpReply reply = call("POST", api_url({QStringLiteral("gpt"), QStringLiteral("code")}), QJsonDocument(body));
    // Must come before the ok() test, which would otherwise turn an unreachable console into an
    // ordinary failed result. Since call may return the token request's reply, a connection lost
    // while renewing the token is thrown from here too.
    if (reply.transport_error || reply.timed_out || reply.http_status == 0)
        throw ConnectionError(context + QStringLiteral(": ") + HttpJsonCall::describe_failure(reply));
    if (!reply.ok())
        return {std::nullopt, failure(context, reply)};
    const auto doc = reply.json();
    const QJsonValue code = doc && doc->isObject() ? doc->object().value(QLatin1String("code")) : QJsonValue();
    // Only the type is tested, so an empty string counts as generated code and is returned as a
    // success; a null or missing field throws.
    if (!code.isString())
        throw ValueError(QStringLiteral("The answer of %1 holds no generated code").arg(m_console_url));
    return {code.toString(), OPResult::ok()};
}

std::pair<K8sClusterDefinition, OPResult> K8sConsoleClient::get_cluster_definition() const
{
    const QString context = QStringLiteral("Could not get the cluster definition from %1").arg(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    OPResult result;
    const auto o = answer_object(context, call("GET", api_url({QStringLiteral("cluster")})), result);
    if (!o)
        return {{}, result};
    K8sClusterDefinition def;
    def.name = o->value(QLatin1String("name")).toString();
    def.region_name = o->value(QLatin1String("region_name")).toString();
    def.airflow_url = o->value(QLatin1String("airflow_url")).toString().trimmed();
    // The name must have text, but the region only has to be a string: {"name": "a",
    // "region_name": ""} is accepted, while an answer without region_name is refused. airflow_url
    // is not tested, and stays empty when the console sends none.
    if (def.name.isEmpty() || !o->value(QLatin1String("region_name")).isString())
        return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 lacks the cluster's name or region").arg(m_console_url))};
    return {def, OPResult::ok()};
}

namespace {
// Keeps "not reported" apart from zero: a value of 0 gives 0.0, while an absent field, a null or a
// number written as text, such as "55", gives no value.
std::optional<double> number_field(const QJsonObject &o, const char *name)
{
    const QJsonValue v = o.value(QLatin1String(name));
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}
} // namespace

// Builds new node records on each call and does not look for earlier ones of the same worker. One
// entry without an id fails the whole list, and the nodes read before it are dropped.
std::pair<QList<CloudNodePtr>, OPResult> K8sConsoleClient::list_workers(const CloudRegionPtr &region,
                                                                        const QString &username) const
{
    const QString context = QStringLiteral("Could not list the Cloud Workers of %1").arg(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    QUrl url = api_url({QStringLiteral("workers")});
    // An empty name leaves the query out altogether, so the request does not limit the list to a
    // user.
    if (!username.isEmpty()) {
        QUrlQuery q;
        // Encoded before it is added because QUrlQuery takes values in encoded form and would
        // leave a plus sign or an ampersand with its meaning in a query. "a&b" is added as "a%26b"
        // and so stays one value.
        q.addQueryItem(QStringLiteral("username"), QString::fromUtf8(QUrl::toPercentEncoding(username)));
        url.setQuery(q);
    }
    OPResult result;
    const auto o = answer_object(context, call("GET", url), result);
    if (!o)
        return {{}, result};
    const QJsonValue list = o->value(QLatin1String("workers"));
    if (!list.isArray())
        return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 holds no worker list").arg(m_console_url))};
    QList<CloudNodePtr> nodes;
    for (const QJsonValue &v : list.toArray()) {
        const QJsonObject w = v.toObject();
        const QString id = w.value(QLatin1String("instance_id")).toString();
        // An entry that is not an object has already become an empty one above, so its id is empty
        // as well and both cases end here.
        if (!v.isObject() || id.isEmpty())
            return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 lists a worker without instance_id").arg(m_console_url))};
        auto n = std::make_shared<CloudNode>();
        n->region = region;
        n->instance_id = id;
        // Random, and new on each listing: the same worker gets another uuid next time, so records
        // of two listings can be matched by instance_id but not by uuid.
        n->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The id stands in when the name is missing or not text. A name sent as an empty string is
        // kept empty.
        n->name = w.value(QLatin1String("name")).toString(id);
        n->state = node_state_from_text(w.value(QLatin1String("state")).toString());
        n->ready = w.value(QLatin1String("ready")).toBool(false);
        n->dns_address = w.value(QLatin1String("dns_address")).toString();
        // A missing port, or one that is not a whole number, reads as 0.
        n->port = w.value(QLatin1String("port")).toInt(0);
        n->version = w.value(QLatin1String("version")).toString();
        n->instance_type_def.instance_type = w.value(QLatin1String("instance_type")).toString();
        n->free_mem_percentage = number_field(w, "free_mem_percentage");
        n->disk_free_percentage = number_field(w, "disk_free_percentage");
        // Assigned only when the console sent a number; otherwise the field keeps the value a new
        // CloudNode has. The conversion cuts off a fraction, so 6.9 would become 6.
        if (const auto f = number_field(w, "free_workers"))
            n->free_workers = int(*f);
        n->cpu_cores = number_field(w, "cpu_cores");
        n->gpu_cores = number_field(w, "gpu_cores");
        n->total_mem_gb = number_field(w, "total_mem_gb");
        n->set_access_token(w.value(QLatin1String("access_token")).toString());
        nodes.append(n);
    }
    return {nodes, OPResult::ok()};
}

std::pair<QList<InstanceTemplate>, OPResult> K8sConsoleClient::get_instance_templates(bool is_public) const
{
    const QString context = QStringLiteral("Could not list the worker images of %1").arg(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    QUrl url = api_url({QStringLiteral("instance_templates")});
    QUrlQuery q;
    // The flag is written out in both cases, so a request for templates that are not public says
    // "false" and does not rely on a default of the console.
    q.addQueryItem(QStringLiteral("public"), is_public ? QStringLiteral("true") : QStringLiteral("false"));
    url.setQuery(q);
    OPResult result;
    const auto o = answer_object(context, call("GET", url), result);
    if (!o)
        return {{}, result};
    const QJsonValue list = o->value(QLatin1String("instance_templates"));
    if (!list.isArray())
        return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 holds no image list").arg(m_console_url))};
    QList<InstanceTemplate> out;
    for (const QJsonValue &v : list.toArray()) {
        const QJsonObject t = v.toObject();
        InstanceTemplate it;
        it.template_id = t.value(QLatin1String("template_id")).toString();
        it.name = t.value(QLatin1String("name")).toString();
        it.version = t.value(QLatin1String("version")).toString();
        it.description = t.value(QLatin1String("description")).toString();
        // The id is the only field required; name, version and description may be empty. An entry
        // that is not an object fails here too, since its id reads as empty, and the list gathered
        // so far is not returned.
        if (it.template_id.isEmpty())
            return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 lists an image without template_id").arg(m_console_url))};
        out.append(it);
    }
    return {out, OPResult::ok()};
}

std::pair<QList<CloudInstanceTypeDef>, OPResult> K8sConsoleClient::get_instance_types() const
{
    const QString context = QStringLiteral("Could not list the worker sizes of %1").arg(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    OPResult result;
    const auto o = answer_object(context, call("GET", api_url({QStringLiteral("instance_types")})), result);
    if (!o)
        return {{}, result};
    const QJsonValue list = o->value(QLatin1String("instance_types"));
    if (!list.isArray())
        return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 holds no size list").arg(m_console_url))};
    QList<CloudInstanceTypeDef> out;
    for (const QJsonValue &v : list.toArray()) {
        const QJsonObject t = v.toObject();
        CloudInstanceTypeDef d;
        d.instance_type = t.value(QLatin1String("instance_type")).toString();
        d.family = t.value(QLatin1String("family")).toString();
        // Sizes are read differently: a cpu_count of 2.5 is not a whole number and reads as 0,
        // while a memory_gb of 0.5 is kept. Missing values give 0 for both.
        d.cpu_count = t.value(QLatin1String("cpu_count")).toInt(0);
        d.memory_gb = t.value(QLatin1String("memory_gb")).toDouble(0);
        d.default_ = t.value(QLatin1String("default")).toBool(false);
        // One size without its type name fails the whole list, so a success means that each
        // returned entry has one.
        if (d.instance_type.isEmpty())
            return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 lists a size without instance_type").arg(m_console_url))};
        out.append(d);
    }
    return {out, OPResult::ok()};
}

// --- saved connections

std::pair<QJsonArray, OPResult> K8sConsoleClient::list_defined_connections(const QString &kind) const
{
    const QString context = QStringLiteral("Could not list the saved connections of %1").arg(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    QUrl url = api_url({QStringLiteral("defined_connections")});
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("kind"), kind);
    url.setQuery(q);
    OPResult result;
    const auto o = answer_object(context, call("GET", url), result);
    if (!o)
        return {{}, result};
    const QJsonValue list = o->value(QLatin1String("defined_connections"));
    if (!list.isArray())
        return {{}, OPResult::fail(context, QStringLiteral("The console's answer holds no list of saved connections"))};
    // The entries are passed on unread: only the presence of the list has been checked, so the
    // caller must test each entry's type and fields.
    return {list.toArray(), OPResult::ok()};
}

std::pair<QString, OPResult> K8sConsoleClient::create_defined_connection(const QJsonObject &entry) const
{
    const QString context = QStringLiteral("Could not save the connection at %1").arg(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    OPResult result;
    const auto o = answer_object(context, call("POST", api_url({QStringLiteral("defined_connections")}), QJsonDocument(entry)),
                                 result);
    if (!o)
        return {{}, result};
    const QString uuid = o->value(QLatin1String("uuid")).toString();
    // By now the console has accepted the request, so this failure does not show that nothing was
    // saved. Without the uuid the caller would have no key for a later read, update or delete.
    if (uuid.isEmpty())
        return {{}, OPResult::fail(context, QStringLiteral("The console's answer holds no uuid"))};
    return {uuid, OPResult::ok()};
}

std::pair<std::optional<QJsonObject>, OPResult> K8sConsoleClient::get_defined_connection(const QString &uuid) const
{
    const QString context = QStringLiteral("Could not get the saved connection %1 from %2").arg(uuid, m_console_url);
    const QUrl url = api_url({QStringLiteral("defined_connections"), uuid});
    // An empty URL ends the call before anything is sent, under the same message as an unusable
    // address.
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)) || url.isEmpty())
        return {std::nullopt, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    OPResult result;
    // A uuid the console does not know comes back as a failed result like other refusals, not as a
    // success without a record. On success the object is returned as received, without checking
    // its fields.
    const auto o = answer_object(context, call("GET", url), result);
    if (!o)
        return {std::nullopt, result};
    return {*o, OPResult::ok()};
}

OPResult K8sConsoleClient::update_defined_connection(const QString &uuid, const QJsonObject &entry) const
{
    const QString context = QStringLiteral("Could not update the saved connection %1 at %2").arg(uuid, m_console_url);
    const QUrl url = api_url({QStringLiteral("defined_connections"), uuid});
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)) || url.isEmpty())
        return OPResult::fail(context, QStringLiteral("No valid console address is set"));
    // The whole entry is sent as the body, and the answer's content is not read: the status alone
    // decides. After a refused token the same PUT is sent once more by call.
    const HttpReply reply = call("PUT", url, QJsonDocument(entry));
    return reply.ok() ? OPResult::ok() : failure(context, reply);
}

OPResult K8sConsoleClient::delete_defined_connection(const QString &uuid) const
{
    const QString context = QStringLiteral("Could not delete the saved connection %1 at %2").arg(uuid, m_console_url);
    const QUrl url = api_url({QStringLiteral("defined_connections"), uuid});
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)) || url.isEmpty())
        return OPResult::fail(context, QStringLiteral("No valid console address is set"));
    // Sent without a body. A refusal is a failure whatever its reason, so a 404 for a connection
    // that is already gone is reported as one too.
    const HttpReply reply = call("DELETE", url);
    return reply.ok() ? OPResult::ok() : failure(context, reply);
}

} // namespace velmoracore
