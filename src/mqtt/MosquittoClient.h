// MQTT client over libmosquitto.
//
// Every topic is relative to the base topic "<prefix>/lyrd/<host name>"
// ("lyrd/<host name>" with no prefix); the host name is the "HostName"
// setting, else the system's.  Published: base + "/" + subTopic.
//
// Obeyed (subscribed on every connect):
//   base/set/playlist/<any name>/<action>   -> playlist->MQTTHandler(...)
//   base/set/command/<command name>         -> the command registry; the
//       payload is a JSON array of arguments (at most MAX_COMMAND_PAYLOAD
//       bytes, nested 8 deep), or one argument as text.  With an API token
//       set, only what CommandPolicy allows runs (a broker is often open to
//       every device of the house).
//   base + each topic given to AddCallback (exact match)
//   each full topic given to AddTopicCallback (topics of other programs,
//   such as Home Assistant's birth message); a filter with MQTT wildcards
//   ("+", "#") receives every message it matches, beside whoever else
//   handles that message
// A message that is refused (not allowed, arguments not readable) is logged
// and dropped; a retained one is logged the first time only.  Nothing a
// message carries can end the process.
//
// Availability: "availability" is "online" (retained) once SetReady() ran;
// the broker publishes the retained last will "offline" if the connection
// drops, and PrepareForShutdown() publishes it itself before disconnecting.
//
// Connecting runs in the background: Init() only fails when the host does
// not resolve or the client cannot be set up; lost connections are retried
// by libmosquitto's own thread with a growing delay.  A broker that is not
// up yet when Init() runs is retried by a thread of our own (1 s growing to
// 30 s), which hands over to libmosquitto's thread once a connection stands.
// While no connection stands (not resolving, not answering, refusing the
// login, lost), a warning naming the broker and the cause is on the board's
// warnings (page, /healthz, /metrics); it goes when a connection stands.
//
// Threading: Publish, AddCallback and the getters may be called from any
// thread.  Callbacks run on the client's network thread, one at a time.
// RemoveCallback waits until a callback in progress has returned, so an
// owner may free what its callback uses once RemoveCallback is back; never
// call it from inside a callback or while holding a lock a callback takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

// The name this board goes by on MQTT (its topics, Home Assistant's device):
// the HostName setting, else the system's host name, else "lyrd".
std::string BoardHostName();

class MosquittoClient {
public:
    using Callback = std::function<void(const std::string& topic, const std::string& payload)>;

    // port <= 0 means the standard 1883.
    MosquittoClient(const std::string& host, int port, const std::string& prefix);
    ~MosquittoClient();

    // caFile non-empty turns on TLS with that CA.  False when the host does
    // not resolve or libmosquitto refuses the settings.
    bool Init(const std::string& username, const std::string& password, const std::string& caFile);
    void SetReady();
    void PrepareForShutdown();
    bool IsConnected();

    void Publish(const std::string& subTopic, const std::string& msg, bool retain = false, int qos = 1);
    void Publish(const std::string& subTopic, int value, bool retain = false, int qos = 1);
    // Publishes to `topic` as given (not below the base topic), for driving
    // other devices.  False with the reason in `error` when the topic is
    // empty or has wildcards, the broker is not connected, or libmosquitto
    // refuses the message.
    bool PublishTopic(const std::string& topic, const std::string& msg, bool retain, std::string& error);

    // `topic` is relative to the base topic and starts with "/"; the callback
    // receives the relative topic.  Returns an id for RemoveCallback.
    int AddCallback(const std::string& topic, Callback cb);
    // A full topic or filter, subscribed as it is; the callback receives
    // each matching topic whole.
    int AddTopicCallback(const std::string& fullTopic, Callback cb);
    // Removing the last callback of a full topic unsubscribes it.
    void RemoveCallback(int id);
    // MQTT's matching of a subscription filter ("+" one level, "#" the rest).
    static bool TopicMatches(const std::string& filter, const std::string& topic);

    const std::string& GetBaseTopic() const { return baseTopic; }
    std::string FullTopic(const std::string& subTopic) const;

    // A message as the broker delivers it (the network thread calls this;
    // tests and the fuzzer may too).
    void HandleIncoming(const std::string& topic, const std::string& payload, bool retained);

    static constexpr size_t MAX_COMMAND_PAYLOAD = 64 * 1024;
    // The arguments of a set/command payload; false with the reason when a
    // JSON array was meant but cannot be read.
    static bool CommandArguments(const std::string& payload, std::vector<std::string>& args,
                                 std::string& error);

private:
    static void OnConnect(struct mosquitto* m, void* self, int rc);
    static void OnDisconnect(struct mosquitto* m, void* self, int rc);
    static void OnMessage(struct mosquitto* m, void* self, const struct mosquitto_message* msg);
    void Subscribe(const std::string& relative);
    void SubscribeFull(const std::string& topic);
    bool HandleSetTopic(const std::string& relative, const std::string& payload, bool retained);
    void LogRefused(const std::string& relative, const std::string& payload, bool retained,
                    const std::string& why);
    bool StartNetworkThread();
    void RetryFirstConnect();
    void StopRetrying();
    // Sets (why non-empty) or clears the board's warning about the broker.
    void SayBrokerProblem(const std::string& why);

    std::string host;
    int port;
    std::string prefix;
    std::string baseTopic;
    struct mosquitto* mosq = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> loopRunning{false};

    std::thread retryThread;  // only while the first connection is not made
    std::mutex retryLock;
    std::condition_variable retryCV;
    bool stopRetry = false;

    std::mutex warningLock;
    std::string brokerWarning;  // the text now in WarningHolder, or empty

    struct Registered {
        std::string topic;  // relative, or full when `full`
        Callback cb;
        bool full = false;
    };
    std::mutex callbackLock;            // guards callbacks and nextId
    std::recursive_mutex dispatchLock;  // held while callbacks run
    std::map<int, Registered> callbacks;
    int nextId = 1;
    std::mutex refusedLock;
    std::set<std::string> refusedRetained;  // topic + payload hash, logged once
};

extern MosquittoClient* mqtt;
