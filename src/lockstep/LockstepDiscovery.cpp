// Discovery: local records, pings, the system table, HTTP probing, and the
// JSON the HTTP API shows.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include "Lockstep.h"
#include "common.h"
#include "config/LastGoodConfig.h"
#include "platform/Logging.h"
#include "platform/Version.h"
#include "settings.h"

static void versionNumbers(unsigned int& major, unsigned int& minor) {
    std::vector<std::string> parts = split(getLyrVersionTriplet(), '.');
    major = parts.size() > 0 ? static_cast<unsigned>(strtoul(parts[0].c_str(), nullptr, 10)) : 0;
    minor = parts.size() > 1 ? static_cast<unsigned>(strtoul(parts[1].c_str(), nullptr, 10)) : 0;
}

static std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof(buf));
        if (strncmp(i->ifa_name, "usb", 3) == 0 || !isSupportedForLockstep(buf, i->ifa_name)) continue;
        out.push_back(buf);
    }
    freeifaddrs(list);
    return out;
}

static std::vector<std::string> localAddressList() {
    std::vector<std::string> addresses;
    if (FileExists("/.dockerenv")) {
        const char* docker = getenv("LYR_DOCKER_IP");
        if (docker && *docker) addresses.push_back(docker);
        std::string external = getSetting("LockstepExternalIPAddress");
        if (!external.empty() && (addresses.empty() || addresses[0] != external))
            addresses.insert(addresses.begin(), external);
    }
    if (!addresses.empty()) return addresses;
    std::string ifname = getSetting("LockstepInterface");
    if (!ifname.empty()) {
        char addr[INET_ADDRSTRLEN + 1] = {0};
        GetInterfaceAddress(ifname.c_str(), addr, nullptr, nullptr);
        if (addr[0]) addresses.push_back(addr);
        return addresses;
    }
    return interfaceAddresses();
}

bool Lockstep::FillLocalSystemInfo() {
    std::string model = GetHardwareModel();
    LockstepSystem templ;
    templ.lastSeen = Now();
    templ.lastSeenStr = LockstepTimeString(templ.lastSeen);
    templ.type = ModelStringToType(model);
    versionNumbers(templ.majorVersion, templ.minorVersion);
    templ.lyrMode = getLyrmode();
    templ.lockstep = sendingSync;
    if (localHostName.empty()) localHostName = getSetting("HostName");
    if (localHostName.empty()) localHostName = "LYR";
    templ.hostname = localHostName;
    templ.version = getLyrVersion();
    templ.model = model;
    templ.uuid = getSetting("SystemUUID");
    LogDebug(VB_SYNC, "Host name: %s\n", templ.hostname.c_str());
    LogDebug(VB_SYNC, "Version: %s\n", templ.version.c_str());
    LogDebug(VB_SYNC, "Model: %s\n", templ.model.c_str());
    bool added = false;
    for (const auto& a : localAddressList()) added |= systems.AddLocal(templ, a);
    return added;
}

void Lockstep::RefreshLocalSystems() {
    systems.KeepLocal(localAddressList());
    FillLocalSystemInfo();
}

std::string Lockstep::currentLocalRanges(int maxLength) {
    return createRanges(target().OutputRanges(), maxLength);
}

void Lockstep::Ping(int discover, bool broadcastIt) {
    LogDebug(VB_SYNC, "Lockstep::Ping(%d, %d)\n", discover, broadcastIt ? 1 : 0);
    lastPingTime = Now();
    if (broadcastSock < 0) {
        LogErr(VB_SYNC, "ERROR: Tried to send ping packet but control socket is not open.\n");
        return;
    }
    systems.SetLocalRanges(currentLocalRanges(120));
    for (auto& sys : systems.LocalSystems()) {
        char buf[LOCKSTEP_PING_BUFFER_BROADCAST] = {0};
        int len = CreatePingPacket(sys, buf, discover);
        if (broadcastIt) {
            SendBroadcastPacket(buf, len);
        } else {
            SendMulticastPacket(buf, len);
        }
    }
    if (discover) {
        for (auto item : split(getSetting("LockstepExtraRemotes"), ',')) {
            TrimWhiteSpace(item);
            if (!item.empty()) PingSingleRemote(item.c_str(), 1);
        }
    }
}

void Lockstep::PingSingleRemote(const char* address, int discover) {
    std::vector<LockstepSystem> locals = systems.LocalSystems();
    if (locals.empty()) return;
    char buf[LOCKSTEP_PING_BUFFER_UNICAST] = {0};
    int len = CreatePingPacket(locals[0], buf, discover);
    SendUnicastPacket(address, buf, len);
}

void Lockstep::PingSingleRemote(LockstepSystem& system, int discover) {
    PingSingleRemote(system.address.c_str(), discover);
}

void Lockstep::PingSingleRemoteViaHTTP(const std::string& address) {
    Prober().Probe(address);
}

HttpProber& Lockstep::Prober() {
    std::lock_guard<std::mutex> l(proberLock);
    if (!prober) {
        prober.reset(new HttpProber([this](const HttpProber::Response& r) { HandleProbeResponse(r); },
                                    [](const std::string& list, std::set<std::string>& named) {
                                        return ExpandHTTPSubnets(list, named, ResolveHostToIPv4);
                                    },
                                    "LYR/" + getLyrVersionTriplet()));
    }
    return *prober;
}

bool Lockstep::WaitForHttpProbes(int timeoutMs) {
    std::lock_guard<std::mutex> l(proberLock);
    return !prober || prober->WaitIdle(timeoutMs);
}

void Lockstep::StopHttpProbes() {
    std::unique_ptr<HttpProber> p;
    {
        std::lock_guard<std::mutex> l(proberLock);
        p.swap(prober);
    }
}

// On the prober's thread: the system table has its own lock.
void Lockstep::HandleProbeResponse(const HttpProber::Response& r) {
    if (r.discovery) {
        if (!r.ok) return;  // logged by the prober
        if (r.code != 200) {
            LogDebug(VB_SYNC, "Error response from %s.  ResponseCode: %d\n", r.address.c_str(),
                     static_cast<int>(r.code));
            return;
        }
        LogDebug(VB_SYNC, "Checking HTTP response from %s\n", r.address.c_str());
        LogExcess(VB_SYNC, "IP: %s    Resp: %s\n", r.address.c_str(), r.body.substr(0, 500).c_str());
        std::string resolved = ResolveHostToIPv4(r.address);
        LockstepSystemInfo info;
        if (isSupportedForLockstep(r.address.c_str(), "") && isSupportedForLockstep(resolved.c_str(), "") &&
            target().DetectControllerViaHTML(r.address, r.body, info)) {
            UpdateSystem(info.type, info.majorVersion, info.minorVersion, info.lyrMode, info.address,
                         info.hostname, info.version, info.model, info.ranges, info.uuid, false,
                         info.lockstep);
        } else if (r.named) {
            UpdateSystem(kSysTypeUnknown, 0, 0, 0, r.address, r.address, "Unknown", "Unknown", "0-0",
                         "Unknown", false, false);
        }
        return;
    }
    // The hourly re-probe of a known device.
    if (!r.ok || r.body.empty()) return;
    LockstepSystemInfo info;
    if (target().DetectControllerViaHTML(r.address, r.body, info)) {
        UpdateSystem(info.type, info.majorVersion, info.minorVersion, info.lyrMode, info.address,
                     info.hostname, info.version, info.model, info.ranges, info.uuid, false, info.lockstep);
    } else {
        UpdateSystem(kSysTypeUnknown, 0, 0, 0, r.address, r.address, "Unknown", "Unknown", "0-0", "Unknown",
                     false, false);
    }
}

void Lockstep::PeriodicPing() {
    uint32_t now = Now();
    if (lastCheckTime == 0) lastCheckTime = now;
    if (now > lastPingTime + 3600) {
        systems.TouchLocal(now);
        Ping(0, true);
    }
    if (now <= lastCheckTime + 60) return;
    lastCheckTime = now;
    LockstepSystemTable::ExpiryResult r = systems.Expire(now);
    for (auto& sys : r.toPing) {
        if (sys.lockstepCapable) {
            PingSingleRemote(sys, 1);
        } else {
            PingSingleRemoteViaHTTP(sys.address);
        }
    }
    if (r.rediscover) Ping(1, true);
}

void Lockstep::Discover() {
    Ping(1, true);
    PerformHTTPDiscovery();
}

// Every system answers a discover ping, so when a whole show powers up at
// once each of N systems would broadcast N answers that all N receive.  The
// one that asked gets its answer by unicast every time; the broadcast, which
// only refreshes what the others already know, goes at most once per
// interval.  The answers are not delayed either: the main loop that handles
// the ping also paces the show.
static constexpr uint32_t DISCOVER_BROADCAST_INTERVAL_S = 2;

void Lockstep::answerDiscover(const std::string& announced, const std::string& source) {
    uint32_t now = Now();
    if (lastDiscoverBroadcast == 0 || now - lastDiscoverBroadcast >= DISCOVER_BROADCAST_INTERVAL_S) {
        lastDiscoverBroadcast = now;
        Ping(0, true);
    }
    PingSingleRemote(announced.c_str(), 0);
    if (source != announced) PingSingleRemote(source.c_str(), 0);
}

void Lockstep::ProcessPingPacket(ControlPkt* pkt, int len, const std::string& sourceAddress,
                                 LockstepStats* record) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(pkt);
    PingPacketInfo ping;
    std::string error = ParsePingPacket(data, len, ping);
    if (!error.empty()) {
        rejectPacket(error.c_str(), data, len, record);
        return;
    }
    bool valid = ping.octets[0] || ping.octets[1] || ping.octets[2] || ping.octets[3] || ping.subtype == 0;
    bool own = false;
    {
        std::lock_guard<std::mutex> l(socketLock);
        for (const auto& it : interfaces) own |= it.second->address == ping.address;
    }
    if (valid) {
        UpdateSystem(static_cast<LockstepSystemType>(ping.type), ping.majorVersion, ping.minorVersion,
                     ping.mode, ping.address, ping.hostname, ping.versionText, ping.model, ping.ranges,
                     own ? getSetting("SystemUUID") : "Unknown", true,
                     (ping.mode & PING_MODE_SENDS_SYNC) != 0);
    }
    if (ping.subtype == 1 && ping.hostname != localHostName && !own)
        answerDiscover(ping.address, sourceAddress);
    if (record) record->pktPing++;
}

void Lockstep::UpdateSystem(LockstepSystemType type, unsigned int majorVersion, unsigned int minorVersion,
                            int lyrMode, const std::string& address, const std::string& hostname,
                            const std::string& version, const std::string& model, const std::string& ranges,
                            const std::string& uuid, bool capable, bool sendsSync) {
    LogDebug(VB_SYNC, "UpdateSystem(%d, %u, %u, %d, '%s', '%s', '%s', '%s', '%s', '%s', %s)\n", type,
             majorVersion, minorVersion, lyrMode, address.c_str(), hostname.c_str(), version.c_str(),
             model.c_str(), ranges.c_str(), uuid.c_str(), capable ? "true" : "false");
    LockstepSystemInfo info;
    info.type = type;
    info.majorVersion = majorVersion;
    info.minorVersion = minorVersion;
    info.lyrMode = lyrMode;
    info.address = address;
    info.hostname = hostname;
    info.version = version;
    info.model = model;
    info.ranges = ranges;
    info.uuid = uuid;
    info.capable = capable;
    info.lockstep = sendsSync;
    std::string resolved = ResolveHostToIPv4(address);
    if (resolved.empty()) resolved = address;
    systems.UpdateSystem(info, resolved, Now());
}

Json::Value Lockstep::GetSystems(bool localOnly, bool timestamps) {
    return systems.ToJSON(localOnly, timestamps, currentLocalRanges(999999));
}

Json::Value Lockstep::GetSyncStats() {
    Json::Value result;
    result["systems"] = stats.ToJSON();
    std::string master = GetMasterAddress();
    result["masterIP"] = master;
    result["masterHostname"] = systems.RemoteHostName(master);
    return result;
}

void Lockstep::ResetSyncStats() {
    stats.Reset();
}

// ---- HTTP discovery ----

void Lockstep::PerformHTTPDiscovery() {
    std::string spec = getSetting("LockstepHTTPSubnets");
    Json::Value outputs;
    LastGoodConfig::LoadJson(getLyrMediaDir("/config/co-universes.json"), outputs);
    if (outputs.isObject()) {
        for (const auto& out : outputs["channelOutputs"]) {
            if (!out.isObject() || !out["universes"].isArray()) continue;
            for (const auto& u : out["universes"]) {
                if (!u.isObject() || !u.isMember("address") || !u["address"].isString()) continue;
                std::string a = u["address"].asString();
                spec = spec.empty() ? a : spec + "," + a;
            }
        }
    }
    // Expanded, looked up and fetched on the prober's thread.
    TrimWhiteSpace(spec);
    if (!spec.empty()) Prober().Discover(spec);
}
