/*
 * Wraps libmosquitto as the daemon's MQTT client: it resolves and connects to the broker, keeps a
 * retained "offline" last will on "<base>/availability", and routes what arrives. Board topics are
 * relative to the base topic "<prefix>/lyrd/<host name>". The network thread calls OnMessage, then
 * HandleIncoming, which first offers each message to full-topic callbacks (AddTopicCallback), then
 * to base-relative callbacks (AddCallback), and only then to the /set/playlist/ and /set/command/
 * handling. Broker trouble becomes one replaceable warning through SayBrokerProblem. "online" is
 * published only between SetReady and PrepareForShutdown.
 */
#include "mqtt/MosquittoClient.h"

#include <mosquitto.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "commands/CommandManager.h"
#include "commands/CommandPolicy.h"
#include "common.h"
#include "platform/Logging.h"
#include "platform/Warnings.h"
#include "playlist/Playlist.h"
#include "settings.h"

MosquittoClient* mqtt = nullptr;

namespace {

// mosquitto_lib_init runs once per process, however many clients call Init.
std::once_flag libInit;

// Relative topics keep the slash that follows the base topic, so these prefixes start with '/'.
const char* SET_PLAYLIST = "/set/playlist/";
const char* SET_COMMAND = "/set/command/";

// What a log line shows of a topic a publisher chose: the board's own
// prefix of it and the name of a command this daemon has (or, before its
// commands are registered, one the board's CommandsWithoutToken names) in
// clear, the rest as an opaque tag.  Never other text: the log masks the token by value, so
// a topic holding a guess equal to it would come out masked (an oracle
// anyone on the broker could query).
std::string LoggedTopic(const std::string& relative) {
    if (startsWith(relative, SET_COMMAND)) {
        std::string name = relative.substr(strlen(SET_COMMAND));
        std::string allowed = getSetting("CommandsWithoutToken");  // "*" names no command
        // A name counts as known when it is registered, or when the setting has no "*" and the
        // policy names it. An unknown name in "/set/command/Foo" is logged as "/set/command/" plus
        // its tag.
        bool known =
            CommandManager::INSTANCE.getCommand(name) ||
            (allowed.find('*') == std::string::npos && CommandPolicy::NamedAllowed(name, true, allowed));
        return SET_COMMAND + (known ? name : OpaqueTag(name));
    }
    if (startsWith(relative, SET_PLAYLIST))
        return SET_PLAYLIST + OpaqueTag(relative.substr(strlen(SET_PLAYLIST)));
    // Any other topic, including ones this board publishes, is logged only as a tag.
    return OpaqueTag(relative);
}
const int KEEPALIVE_SECONDS = 60;

// Init refuses a host that does not resolve, so a mistyped name gives a clear warning instead of
// endless retries. SOCK_STREAM keeps to one result per address, and any success counts.
bool HostResolves(const std::string& host) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (res) freeaddrinfo(res);
    return rc == 0;
}

}  // namespace

std::string BoardHostName() {
    std::string name = getSetting("HostName");
    if (!name.empty()) return name;
    char buf[256] = {0};
    // Passing one byte less than the buffer keeps a terminating zero even when the name is cut
    // short.
    if (gethostname(buf, sizeof(buf) - 1) == 0 && buf[0]) return buf;
    return "lyrd";
}

MosquittoClient::MosquittoClient(const std::string& host, int port, const std::string& prefix)
    : host(host), port(port > 0 ? port : 1883), prefix(prefix) {
    std::string p = prefix;
    while (!p.empty() && p.back() == '/') p.pop_back();
    baseTopic = (p.empty() ? std::string() : p + "/") + "lyrd/" + BoardHostName();
}

MosquittoClient::~MosquittoClient() {
    // The retry thread must be joined first, since it calls into the handle that is destroyed
    // below.
    StopRetrying();
    SayBrokerProblem("");
    if (mosq) {
        if (connected) mosquitto_disconnect(mosq);
        if (loopRunning) mosquitto_loop_stop(mosq, true);
        mosquitto_destroy(mosq);
        mosq = nullptr;
    }
}

std::string MosquittoClient::FullTopic(const std::string& subTopic) const {
    // "volume" and "/volume" both become "<base>/volume".
    if (!subTopic.empty() && subTopic[0] == '/') return baseTopic + subTopic;
    return baseTopic + "/" + subTopic;
}

bool MosquittoClient::Init(const std::string& username, const std::string& password,
                           const std::string& caFile) {
    // A second call keeps the existing handle. A failed first connect still returns true, because
    // the retry thread carries on. Resolution, handle, TLS or thread-start failures return false.
    if (mosq) return true;
    if (host.empty() || !HostResolves(host)) {
        LogErr(VB_MQTT, "MQTT host '%s' does not resolve\n", host.c_str());
        SayBrokerProblem("the MQTTHost name does not resolve");
        return false;
    }
    std::call_once(libInit, [] { mosquitto_lib_init(); });
    // The second argument asks for a clean session, so the broker keeps no subscriptions across
    // connections; OnConnect therefore subscribes again each time.
    mosq = mosquitto_new(nullptr, true, this);
    if (!mosq) {
        LogErr(VB_MQTT, "Could not create an MQTT client\n");
        return false;
    }
    if (!username.empty()) mosquitto_username_pw_set(mosq, username.c_str(), password.c_str());
    if (!caFile.empty() && mosquitto_tls_set(mosq, caFile.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) {
        LogErr(VB_MQTT, "MQTT CA file '%s' could not be used\n", caFile.c_str());
        return false;
    }
    std::string will = FullTopic("availability");
    // The will is the seven bytes of "offline", QoS 1 and retained, so Home Assistant shows the
    // board offline after an unclean loss.
    mosquitto_will_set(mosq, will.c_str(), 7, "offline", 1, true);
    mosquitto_connect_callback_set(mosq, &MosquittoClient::OnConnect);
    mosquitto_disconnect_callback_set(mosq, &MosquittoClient::OnDisconnect);
    mosquitto_message_callback_set(mosq, &MosquittoClient::OnMessage);
    // Reconnects wait 1 s, doubling up to 30 s.
    mosquitto_reconnect_delay_set(mosq, 1, 30, true);

    int rc = mosquitto_connect_async(mosq, host.c_str(), port, KEEPALIVE_SECONDS);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The broker may just not be up yet.  libmosquitto's thread would try
        // again only after a whole keep-alive period, so we retry ourselves.
        LogWarn(VB_MQTT, "MQTT connect to %s:%d failed (%s); retrying in the background\n", host.c_str(),
                port, mosquitto_strerror(rc));
        SayBrokerProblem("it does not answer");
        retryThread = std::thread([this] { RetryFirstConnect(); });
    } else if (!StartNetworkThread()) {
        return false;
    }
    LogInfo(VB_MQTT, "MQTT client for %s:%d, base topic '%s'\n", host.c_str(), port, baseTopic.c_str());
    return true;
}

bool MosquittoClient::StartNetworkThread() {
    int rc = mosquitto_loop_start(mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(VB_MQTT, "MQTT network thread could not start: %s\n", mosquitto_strerror(rc));
        return false;
    }
    // The destructor and PrepareForShutdown stop the loop only when this is set.
    loopRunning = true;
    return true;
}

// Runs until the first connection stands (then libmosquitto's own thread
// takes over, reconnects included) or the client shuts down.
void MosquittoClient::RetryFirstConnect() {
    // Each round waits before it tries, with waits of 1, 2, 4, 8 and 16 s, then 30 s from then on.
    // A stop request ends the wait at once.
    int delay = 1;
    while (true) {
        {
            std::unique_lock<std::mutex> l(retryLock);
            if (retryCV.wait_for(l, std::chrono::seconds(delay), [this] { return stopRetry; })) return;
        }
        // This reuses the host, port and keep-alive given to mosquitto_connect_async in Init.
        int rc = mosquitto_reconnect_async(mosq);
        if (rc == MOSQ_ERR_SUCCESS) {
            StartNetworkThread();
            return;
        }
        LogDebug(VB_MQTT, "MQTT connect to %s:%d failed (%s); next try in %d s\n", host.c_str(), port,
                 mosquitto_strerror(rc), std::min(delay * 2, 30));
        delay = std::min(delay * 2, 30);
    }
}

void MosquittoClient::StopRetrying() {
    {
        // The flag is set under the lock so the waiting predicate cannot miss it. A second call
        // finds the thread already joined.
        std::lock_guard<std::mutex> l(retryLock);
        stopRetry = true;
    }
    retryCV.notify_all();
    if (retryThread.joinable()) retryThread.join();
}

void MosquittoClient::OnConnect(struct mosquitto*, void* self, int rc) {
    MosquittoClient* c = static_cast<MosquittoClient*>(self);
    // A refused connection leaves connected false, and libmosquitto keeps reconnecting.
    if (rc != 0) {
        LogWarn(VB_MQTT, "MQTT broker refused the connection: %s\n", mosquitto_connack_string(rc));
        c->SayBrokerProblem(std::string("it refused the connection (") + mosquitto_connack_string(rc) +
                            "): check MQTTUsername, MQTTPassword and the TLS settings");
        return;
    }
    c->connected = true;
    c->SayBrokerProblem("");
    LogInfo(VB_MQTT, "MQTT connected to %s:%d\n", c->host.c_str(), c->port);
    // OnConnect runs on the network thread.
    c->Subscribe("/set/#");
    std::vector<Registered> topics;
    {
        // The registrations are copied under the lock, and the subscribes happen after it is
        // released, so callbackLock is never held across library calls.
        std::lock_guard<std::mutex> l(c->callbackLock);
        for (const auto& it : c->callbacks) topics.push_back(it.second);
    }
    for (const auto& t : topics) {
        if (t.full) {
            c->SubscribeFull(t.topic);
        } else {
            c->Subscribe(t.topic);
        }
    }
    // After a reconnect the broker may still hold the will's "offline", so "online" is sent again
    // once the daemon is ready.
    if (c->ready) c->Publish("availability", "online", true, 1);
}

void MosquittoClient::OnDisconnect(struct mosquitto*, void* self, int rc) {
    MosquittoClient* c = static_cast<MosquittoClient*>(self);
    // exchange tells whether the connection had been accepted before it closed. rc 0 is a
    // disconnect this client asked for and needs no warning.
    bool was = c->connected.exchange(false);
    if (rc == 0) return;
    // A broker that refuses a login may close the connection before its
    // refusal is read (seen over TLS): say what to check, never the password.
    if (was) {
        LogWarn(VB_MQTT, "MQTT connection lost; reconnecting\n");
        c->SayBrokerProblem("the connection was lost; reconnecting");
    } else {
        LogWarn(VB_MQTT,
                "MQTT broker closed the connection before accepting it; check MQTTUsername, MQTTPassword "
                "and the TLS settings\n");
        c->SayBrokerProblem(
            "it closed the connection before accepting it: check MQTTUsername, MQTTPassword and the TLS "
            "settings");
    }
}

// While the broker cannot be reached, Home Assistant shows the board as
// offline and MQTT commands do not arrive: the page, /healthz and /metrics
// must say so, since Home Assistant itself cannot.  One warning at a time,
// replaced as the cause changes and removed once a connection stands.
void MosquittoClient::SayBrokerProblem(const std::string& why) {
    std::lock_guard<std::mutex> l(warningLock);
    std::string text;
    // An empty why clears the warning. For example, "it does not answer" becomes "MQTT broker
    // host:1883: it does not answer". The same text twice changes nothing.
    if (!why.empty()) text = "MQTT broker " + host + ":" + std::to_string(port) + ": " + why;
    if (text == brokerWarning) return;
    if (!brokerWarning.empty()) WarningHolder::RemoveWarning(brokerWarning);
    brokerWarning = text;
    if (!text.empty()) WarningHolder::AddWarning(text);
}

void MosquittoClient::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
    if (!msg || !msg->topic) return;
    // Nothing a message carries may end the process: whatever escapes a
    // handler is logged here and the message dropped.
    try {
        std::string payload;
        // A null or zero-length payload is passed on as "".
        if (msg->payload && msg->payloadlen > 0)
            payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
        static_cast<MosquittoClient*>(self)->HandleIncoming(msg->topic, payload, msg->retain);
    } catch (const std::exception& e) {
        LogErr(VB_MQTT, "MQTT message on %s dropped: %s\n", OpaqueTag(msg->topic).c_str(), e.what());
    } catch (...) {
        LogErr(VB_MQTT, "MQTT message on %s dropped\n", OpaqueTag(msg->topic).c_str());
    }
}

void MosquittoClient::Subscribe(const std::string& relative) {
    SubscribeFull(FullTopic(relative));
}

void MosquittoClient::SubscribeFull(const std::string& t) {
    if (!mosq) return;
    int rc = mosquitto_subscribe(mosq, nullptr, t.c_str(), 1);
    // A missing connection is not logged, since OnConnect subscribes again to every topic once
    // connected.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        LogWarn(VB_MQTT, "MQTT subscribe to '%s' failed: %s\n", t.c_str(), mosquitto_strerror(rc));
}

void MosquittoClient::HandleIncoming(const std::string& topic, const std::string& payload, bool retained) {
    {
        // The lock is recursive, so a callback that calls RemoveCallback on this thread does not
        // deadlock.
        std::lock_guard<std::recursive_mutex> dispatching(dispatchLock);
        std::vector<Callback> full;
        bool exact = false;
        {
            std::lock_guard<std::mutex> l(callbackLock);
            for (const auto& it : callbacks) {
                if (!it.second.full) continue;
                // Exact full-topic matches and wildcard matches both see the message. Only an
                // exact one claims it.
                if (it.second.topic == topic)
                    exact = true;
                else if (!TopicMatches(it.second.topic, topic))
                    continue;
                full.push_back(it.second.cb);
            }
        }
        for (auto& cb : full) cb(topic, payload);
        // A filter with wildcards only looks on: the board's own topics
        // are still handled below.
        if (exact) return;
    }
    // relative keeps its leading slash, so it matches the normalised keys of AddCallback and the
    // /set/ prefixes.
    if (!startsWith(topic, baseTopic + "/")) return;
    std::string relative = topic.substr(baseTopic.size());
    // The check avoids building tags for a log line that would not be written.
    if (WillLog(LOG_DEBUG, VB_MQTT)) {
        LogDebug(VB_MQTT, "MQTT message %s%s: %s\n", LoggedTopic(relative).c_str(),
                 retained ? " (retained)" : "", OpaqueTag(payload).c_str());
    }

    std::lock_guard<std::recursive_mutex> dispatching(dispatchLock);
    std::vector<Callback> matching;
    {
        std::lock_guard<std::mutex> l(callbackLock);
        for (const auto& it : callbacks)
            if (!it.second.full && it.second.topic == relative) matching.push_back(it.second.cb);
    }
    for (auto& cb : matching) cb(relative, payload);
    // The set-topic fallback runs only when no relative callback matched.
    if (matching.empty() && !HandleSetTopic(relative, payload, retained))
        LogDebug(VB_MQTT, "MQTT topic %s is not handled\n", LoggedTopic(relative).c_str());
}

bool MosquittoClient::CommandArguments(const std::string& payload, std::vector<std::string>& args,
                                       std::string& error) {
    args.clear();
    // An empty payload means no arguments. A payload not starting with '[' is one argument as it
    // stands.
    if (payload.empty()) return true;
    if (payload[0] != '[') {
        args.push_back(payload);
        return true;
    }
    Json::Value parsed;
    JsonLimits limits;
    limits.maxBytes = MAX_COMMAND_PAYLOAD;
    limits.maxDepth = 8;
    if (!ParseJson(payload, parsed, error, limits)) return false;
    if (!parsed.isArray()) {
        error = "not a JSON array";
        return false;
    }
    // For example, ["a", 5] gives "a" and the JSON text of 5. Non-string elements are passed as
    // JSON text.
    for (const auto& a : parsed) args.push_back(a.isString() ? a.asString() : SaveJsonToString(a));
    return true;
}

// A refused retained message comes back on every connect and at every
// start: it is logged the first time only.
void MosquittoClient::LogRefused(const std::string& relative, const std::string& payload, bool retained,
                                 const std::string& why) {
    if (retained) {
        std::lock_guard<std::mutex> l(refusedLock);
        // The key pairs the topic with a hash of the payload, so a changed payload is logged
        // again.
        std::string key = relative + '\n' + std::to_string(std::hash<std::string>()(payload));
        if (refusedRetained.count(key)) return;
        // The set is capped by emptying it, after which each refused retained message is logged
        // once more.
        if (refusedRetained.size() >= 256) refusedRetained.clear();
        refusedRetained.insert(key);
    }
    LogWarn(VB_MQTT, "MQTT %smessage on '%s' ignored: %s\n", retained ? "retained " : "",
            LoggedTopic(relative).c_str(), why.c_str());
}

bool MosquittoClient::HandleSetTopic(const std::string& relative, const std::string& payload, bool retained) {
    // Both set branches return true even when they refuse or find no playlist, so HandleIncoming
    // does not also report the topic as unhandled.
    if (startsWith(relative, SET_PLAYLIST)) {
        std::string rest = relative.substr(strlen(SET_PLAYLIST));
        if (playlist) playlist->MQTTHandler(rest, payload);
        return true;
    }
    if (startsWith(relative, SET_COMMAND)) {
        std::string name = relative.substr(strlen(SET_COMMAND));
        if (!CommandPolicy::NamedAllowed(name)) {
            LogRefused(relative, payload, retained,
                       "with an API token set, MQTT runs only the commands of CommandsWithoutToken");
            return true;
        }
        std::vector<std::string> args;
        std::string error;
        if (!CommandArguments(payload, args, error)) {
            LogRefused(relative, payload, retained, "its arguments are " + error);
            return true;
        }
        auto result = CommandManager::INSTANCE.run(name, args);
        if (result && result->isError())
            LogWarn(VB_MQTT, "MQTT command '%s' failed: %s\n", name.c_str(),
                    MaskSecrets(result->get()).c_str());
        return true;
    }
    return false;
}

void MosquittoClient::SetReady() {
    ready = true;
    Publish("availability", "online", true, 1);
}

void MosquittoClient::PrepareForShutdown() {
    ready = false;
    // ready is cleared first, so a reconnect from here on does not announce "online".
    StopRetrying();
    if (!mosq) return;
    if (connected) {
        std::string t = FullTopic("availability");
        int mid = 0;
        // A normal disconnect makes the broker drop the will, so "offline" is published
        // explicitly.
        mosquitto_publish(mosq, &mid, t.c_str(), 7, "offline", 1, true);
        // Give the network thread a moment to hand the last message over.
        for (int i = 0; i < 20 && mosquitto_want_write(mosq); i++) usleep(10000);
        usleep(50000);
        mosquitto_disconnect(mosq);
    }
    if (loopRunning) {
        // The disconnect has already been sent, so the loop is left to end on its own rather than
        // forced.
        mosquitto_loop_stop(mosq, false);
        loopRunning = false;
    }
    connected = false;
    SayBrokerProblem("");
}

bool MosquittoClient::IsConnected() {
    return connected;
}

void MosquittoClient::Publish(const std::string& subTopic, const std::string& msg, bool retain, int qos) {
    if (!mosq) return;
    std::string t = FullTopic(subTopic);
    int rc = mosquitto_publish(mosq, nullptr, t.c_str(), (int)msg.size(), msg.data(), qos, retain);
    // As in SubscribeFull, publishing while disconnected is not warned about.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        LogWarn(VB_MQTT, "MQTT publish to '%s' failed: %s\n", t.c_str(), mosquitto_strerror(rc));
}

bool MosquittoClient::PublishTopic(const std::string& topic, const std::string& msg, bool retain,
                                   std::string& error) {
    // MQTT does not allow publishing to a filter, so wildcards are refused here with a reason in
    // error. Unlike Publish, this needs a connection and reports every failure.
    if (topic.empty() || topic.find_first_of("#+") != std::string::npos) {
        error = "MQTT topic '" + topic + "' is empty or has a wildcard";
        return false;
    }
    if (!mosq || !connected) {
        error = "MQTT broker " + host + " is not connected";
        return false;
    }
    int rc = mosquitto_publish(mosq, nullptr, topic.c_str(), (int)msg.size(), msg.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("MQTT publish to '") + topic + "' failed: " + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

void MosquittoClient::Publish(const std::string& subTopic, int value, bool retain, int qos) {
    Publish(subTopic, std::to_string(value), retain, qos);
}

int MosquittoClient::AddCallback(const std::string& topic, Callback cb) {
    // "volume" is stored as "/volume", matching the relative topic HandleIncoming derives.
    std::string relative = (!topic.empty() && topic[0] == '/') ? topic : "/" + topic;
    int id;
    {
        std::lock_guard<std::mutex> l(callbackLock);
        id = nextId++;
        callbacks[id] = Registered{relative, std::move(cb)};
    }
    // When not connected, OnConnect subscribes once the connection stands.
    if (connected) Subscribe(relative);
    return id;
}

bool MosquittoClient::TopicMatches(const std::string& filter, const std::string& topic) {
    // A topic without wildcards is compared plainly. A library error counts as no match.
    if (filter.find_first_of("+#") == std::string::npos) return filter == topic;
    bool result = false;
    return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &result) == MOSQ_ERR_SUCCESS && result;
}

int MosquittoClient::AddTopicCallback(const std::string& fullTopic, Callback cb) {
    int id;
    {
        std::lock_guard<std::mutex> l(callbackLock);
        id = nextId++;
        callbacks[id] = Registered{fullTopic, std::move(cb), true};
    }
    if (connected) SubscribeFull(fullTopic);
    return id;
}

void MosquittoClient::RemoveCallback(int id) {
    std::string unsubscribe;
    {
        std::lock_guard<std::mutex> l(callbackLock);
        auto it = callbacks.find(id);
        if (it == callbacks.end()) return;
        // A full topic nobody else listens to is given back to the broker
        // (a wildcard filter would otherwise keep bringing other devices'
        // messages).
        if (it->second.full) unsubscribe = it->second.topic;
        // Relative callbacks keep their subscriptions, and a full topic is unsubscribed only when
        // no remaining full callback uses it.
        callbacks.erase(it);
        for (const auto& other : callbacks)
            if (other.second.full && other.second.topic == unsubscribe) unsubscribe.clear();
    }
    if (!unsubscribe.empty() && mosq && connected) mosquitto_unsubscribe(mosq, nullptr, unsubscribe.c_str());
    // Wait for a dispatch that may still hold a copy of the callback.
    std::lock_guard<std::recursive_mutex> dispatching(dispatchLock);
}
