#include "channelinput/Bridge.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channelinput/ChannelInputs.h"
#include "channelinput/InputConfig.h"
#include "channelinput/InputReceiver.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/E131Output.h"
#include "channeloutput/Sequence.h"
#include "common.h"
#include "config/LastGoodConfig.h"
#include "platform/BoardCID.h"
#include "platform/Logging.h"
#include "settings.h"

namespace {

// This board's IPv4 addresses, read again at most once a second when an
// address is not among them (they change with DHCP and links).  Receive
// thread only.
bool localAddress(uint32_t ip) {
    static std::vector<uint32_t> known;
    static int64_t readAt = 0;
    if (std::find(known.begin(), known.end(), ip) != known.end()) return true;
    int64_t now = ChannelOutputMonotonicNS();
    if (readAt != 0 && now - readAt < 1000000000LL) return false;
    readAt = now;
    known.clear();
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs* i = list; i; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
                known.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        freeifaddrs(list);
    }
    return std::find(known.begin(), known.end(), ip) != known.end();
}

std::mutex bridgeLock;  // guards the pointer, not what it points to
std::shared_ptr<ChannelInputs> inputs;
std::shared_ptr<ArtNetPort> artnetPort;  // for its count of the board's own datagrams
uint64_t artnetOwnCleared = 0;           // that count when the statistics were cleared
// The receive thread owns the receiver while it runs; Initialize and
// Shutdown (main thread) start and join it.
std::unique_ptr<InputReceiver> receiver;
std::thread receiveThread;
int wakeFd = -1;
std::atomic<int64_t> lastForcedFrame{0};

std::shared_ptr<ChannelInputs> current() {
    std::lock_guard<std::mutex> l(bridgeLock);
    return inputs;
}

int64_t wallMS() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool sequencePlaying() {
    return sequence && sequence->IsSequenceRunning();
}

// Reads bursts as they come and sends each on at once while no sequence
// plays (while one plays, the paced frame carries the live channels).
// Normal priority: a real-time reader would preempt a sender on the same
// machine in the middle of its frame and split every frame in several.
void receiveLoop(InputReceiver* rx, int wake) {
    std::vector<int> fds = rx->Descriptors();
    std::vector<struct pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    p.push_back({wake, POLLIN, 0});
    for (;;) {
        int r = poll(p.data(), nfds_t(p.size()), -1);
        if (r < 0 && errno != EINTR) {
            LogErr(VB_E131BRIDGE, "Input receive thread: poll failed: %s\n", strerror(errno));
            return;
        }
        if (p.back().revents) return;
        if (r <= 0 || !rx->ReadBurst() || sequencePlaying()) continue;
        lastForcedFrame = ChannelOutputMonotonicNS();
        ForceChannelOutputNow();
    }
}

std::vector<InputUniverse> loadConfig() {
    std::string path = getLyrMediaDir("/config/ci-universes.json");
    Json::Value root;
    LastGoodConfig::Source source = LastGoodConfig::LoadJson(path, root);
    if (source == LastGoodConfig::Source::Missing) {
        LogDebug(VB_E131BRIDGE, "No channel inputs configured (%s not found)\n", path.c_str());
        return {};
    }
    if (source == LastGoodConfig::Source::None) {
        LogErr(VB_E131BRIDGE,
               "config/ci-universes.json can not be used and has no good version; no channel inputs\n");
        return {};
    }
    std::vector<ConfigProblem> problems;
    std::vector<InputUniverse> list = ParseInputConfig(root, problems);
    for (const auto& p : problems) {
        if (p.warning)
            LogWarn(VB_E131BRIDGE, "config/ci-universes.json: %s\n", InputProblemText(p).c_str());
        else
            LogErr(VB_E131BRIDGE, "config/ci-universes.json: %s; left out\n", InputProblemText(p).c_str());
    }
    return list;
}

}  // namespace

void Bridge_Initialize(CallbackMap& callbacks) {
    (void)callbacks;  // the inputs have a thread of their own
    std::vector<InputUniverse> list = loadConfig();
    if (list.empty()) return;
    auto in = std::make_shared<ChannelInputs>(std::move(list));
    // The E1.31 output's CID, so the board never merges its own packets;
    // heard from another board it was copied with the card: take a new one.
    in->SetOwnCID(E131Output::SystemCID().data());
    in->SetCloneHandler(localAddress, [](const sockaddr_in& from) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        return BoardCID::Renew(std::string("sent by ") + text +
                               " (a board made from a copy of this one's card)");
    });
    auto rx = std::make_unique<InputReceiver>(*in, ChannelOutputMonotonicNS);
    if (!rx->Open()) return;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        LogErr(VB_E131BRIDGE, "Channel inputs not started: eventfd failed: %s\n", strerror(errno));
        return;
    }
    LogInfo(VB_E131BRIDGE, "Channel inputs: %d universes, channels up to %u\n", int(in->Universes().size()),
            in->MaxChannel());
    {
        std::lock_guard<std::mutex> l(bridgeLock);
        inputs = in;
        artnetPort = rx->ArtNet();
    }
    receiver = std::move(rx);
    wakeFd = wake;
    receiveThread = std::thread(receiveLoop, receiver.get(), wakeFd);
}

void Bridge_Shutdown() {
    if (receiveThread.joinable()) {
        uint64_t one = 1;
        if (write(wakeFd, &one, sizeof(one)) < 0)
            LogWarn(VB_E131BRIDGE, "Input receive thread: wake failed\n");
        receiveThread.join();
    }
    if (wakeFd >= 0) close(wakeFd);
    wakeFd = -1;
    receiver.reset();
    std::lock_guard<std::mutex> l(bridgeLock);
    inputs.reset();
    artnetPort.reset();
}

bool HasBridgeData() {
    auto in = current();
    return in && in->HasData(ChannelOutputMonotonicNS());
}

Json::Value GetE131UniverseBytesReceived() {
    auto in = current();
    std::shared_ptr<ArtNetPort> port;
    {
        std::lock_guard<std::mutex> l(bridgeLock);
        port = artnetPort;
    }
    if (in) {
        Json::Value result = in->Stats(ChannelOutputMonotonicNS(), wallMS());
        std::lock_guard<std::mutex> l(bridgeLock);
        result["artnet"]["own"] = Json::UInt64(port ? port->OwnDatagrams() - artnetOwnCleared : 0);
        return result;
    }
    Json::Value result;
    result["universes"] = Json::Value(Json::arrayValue);
    return result;
}

void ResetBytesReceived() {
    if (auto in = current()) in->ResetStats();
    std::lock_guard<std::mutex> l(bridgeLock);
    if (artnetPort) artnetOwnCleared = artnetPort->OwnDatagrams();
}

void CopyBridgeData(uint8_t* dst, size_t len) {
    auto in = current();
    if (in)
        in->Copy(dst, len, ChannelOutputMonotonicNS());
    else
        memset(dst, 0, len);
}

uint32_t GetBridgeMaxChannel() {
    auto in = current();
    return in ? in->MaxChannel() : 0;
}

void ApplyBridgeData(uint8_t* buf, size_t size) {
    if (auto in = current()) in->ApplyLive(buf, size, ChannelOutputMonotonicNS());
}

bool BridgeOutputIsCurrent(int64_t sinceNS) {
    int64_t last = lastForcedFrame.load();
    return last != 0 && last >= sinceNS && !sequencePlaying() && HasBridgeData();
}
