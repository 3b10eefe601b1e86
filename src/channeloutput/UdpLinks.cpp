#include "channeloutput/UdpLinks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Logging.h"
#include "platform/Warnings.h"

struct UdpLinks::Link {
    struct sockaddr_in to {};
    bool multicast = false;
    int fd = -1;
    bool ownsFd = true;
    std::string label, what;
    // The output thread's own.
    bool dead = false;
    int64_t heldSince = 0;  // first frame that found packets still queued; 0: none
    int64_t nextRetry = 0;
    int cleanRetries = 0;
    bool localDown = false;                  // the last refusal was this board's own link (down, no route)
    bool probed = false;                     // a retry frame went since the destination died
    bool decided = false, admitted = false;  // this frame goes to it
    // Read from any thread.
    std::atomic<uint64_t> sent{0}, skipped{0}, timesDead{0};
    std::atomic<bool> deadFlag{false};
    mutable std::mutex textLock;  // reason and warning
    std::string reason, warning;

    std::string name() const {
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &to.sin_addr, ip, sizeof(ip));
        std::string n = label + " to " + (multicast ? std::string("multicast") : std::string(ip));
        return what.empty() ? n : n + " (" + what + ")";
    }
};

namespace {

std::mutex registryLock;
std::vector<std::shared_ptr<UdpLinks::Link>>& registry() {
    static auto* r = new std::vector<std::shared_ptr<UdpLinks::Link>>();  // outlives exit-time senders
    return *r;
}

// The kernel says the destination can not be reached: its packets can not go.
bool unreachable(int err) {
    return err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN || err == ENETDOWN;
}

}  // namespace

UdpLinks::Ops UdpLinks::SystemOps() {
    Ops o;
    o.send = [](int fd, struct mmsghdr* m, unsigned n) { return sendmmsg(fd, m, n, MSG_DONTWAIT); };
    o.queuedBytes = [](int fd) {
        int q = 0;
        return ioctl(fd, SIOCOUTQ, &q) == 0 ? q : 0;
    };
    o.pendingError = [](int fd) {
        int err = 0;
        socklen_t len = sizeof(err);
        return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : 0;
    };
    return o;
}

UdpLinks::UdpLinks(Ops o) : ops(std::move(o)) {}

UdpLinks::~UdpLinks() {
    std::lock_guard<std::mutex> g(registryLock);
    auto& r = registry();
    for (const auto& l : links) {
        r.erase(std::remove(r.begin(), r.end(), l), r.end());
        if (l->dead) WarningHolder::RemoveWarning(l->warning);
        if (l->fd >= 0 && l->ownsFd) close(l->fd);
    }
}

std::vector<UdpLinks::Status> UdpLinks::Snapshot() {
    std::vector<Status> out;
    std::lock_guard<std::mutex> g(registryLock);
    for (const auto& l : registry()) {
        Status s;
        {
            std::lock_guard<std::mutex> t(l->textLock);
            s.name = l->name();
            s.reason = l->reason;
        }
        s.dead = l->deadFlag.load();
        s.packetsSent = l->sent.load();
        s.packetsSkipped = l->skipped.load();
        s.timesDead = l->timesDead.load();
        out.push_back(s);
    }
    return out;
}

int UdpLinks::Add(const struct sockaddr_in& to, const std::string& label) {
    bool multicast = (ntohl(to.sin_addr.s_addr) >> 28) == 0xE;
    for (size_t i = 0; i < links.size(); i++) {
        const Link& l = *links[i];
        if (multicast ? l.multicast
                      : (!l.multicast && l.to.sin_addr.s_addr == to.sin_addr.s_addr &&
                         l.to.sin_port == to.sin_port))
            return int(i);
    }
    auto l = std::make_shared<Link>();
    l->to = to;
    l->multicast = multicast;
    l->label = label;
    links.push_back(l);
    std::lock_guard<std::mutex> g(registryLock);
    registry().push_back(l);
    return int(links.size() - 1);
}

void UdpLinks::Describe(int link, const std::string& what) {
    Link& l = *links.at(size_t(link));
    std::lock_guard<std::mutex> t(l.textLock);
    l.what = what;
}

void UdpLinks::DescribeIds(int link, std::vector<int> ids, const std::string& one, const std::string& many) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string what;
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) j++;
        what +=
            (what.empty() ? "" : ",") + std::to_string(ids[i]) + (j > i ? "-" + std::to_string(ids[j]) : "");
        i = j + 1;
    }
    Describe(link, (ids.size() > 1 ? many : one) + " " + what);
}

bool UdpLinks::Open(size_t sendBytes, const std::function<void(int)>& setup) {
    for (auto& lp : links) {
        Link& l = *lp;
        if (l.fd >= 0) continue;
        l.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (l.fd < 0) return false;
        int sndbuf = int(std::max<size_t>(sendBytes, size_t(64) << 10));
        setsockopt(l.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        // The board's own multicast must not come back to it: an input on
        // the same universe would take it for a second source.
        int loop = 0;
        setsockopt(l.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        if (setup) setup(l.fd);
        // Connected, a unicast socket hears the ICMP errors for its
        // destination (SO_ERROR) without IP_RECVERR's error queue.  A failed
        // connect (no route yet) is not fatal: the sends say so.
        if (!l.multicast) connect(l.fd, reinterpret_cast<const struct sockaddr*>(&l.to), sizeof(l.to));
    }
    return true;
}

int UdpLinks::Descriptor(int link) const {
    return links.at(size_t(link))->fd;
}

void UdpLinks::UseDescriptors(int first) {
    for (auto& l : links) {
        l->fd = first++;
        l->ownsFd = false;
    }
}

bool UdpLinks::IsDead(int link) const {
    return links.at(size_t(link))->dead;
}

UdpLinks::Status UdpLinks::StatusOf(int link) const {
    const Link& l = *links.at(size_t(link));
    Status s;
    {
        std::lock_guard<std::mutex> t(l.textLock);
        s.name = l.name();
        s.reason = l.reason;
    }
    s.dead = l.deadFlag;
    s.packetsSent = l.sent;
    s.packetsSkipped = l.skipped;
    s.timesDead = l.timesDead;
    return s;
}

void UdpLinks::markDead(Link& l, const std::string& reason) {
    l.dead = true;
    l.cleanRetries = 0;
    l.probed = false;
    l.timesDead++;
    std::string name, warning;
    {
        std::lock_guard<std::mutex> t(l.textLock);
        l.reason = reason;
        name = l.name();
        l.warning = "Output " + name + " gets no packets through (" + reason +
                    "): its frames are skipped and it is retried every second";
        warning = l.warning;
    }
    l.deadFlag = true;
    LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
    WarningHolder::AddWarning(warning);
}

void UdpLinks::markLive(Link& l) {
    l.dead = false;
    l.heldSince = 0;
    std::string warning, name;
    {
        std::lock_guard<std::mutex> t(l.textLock);
        warning = l.warning;
        name = l.name();
        l.reason.clear();
    }
    l.deadFlag = false;
    WarningHolder::RemoveWarning(warning);
    LogInfo(VB_CHANNELOUT, "Output %s gets its packets through again\n", name.c_str());
}

// Before a frame: what the kernel says of the packets sent so far.
void UdpLinks::check(Link& l, int64_t now) {
    int err = ops.pendingError(l.fd);
    int queued = l.multicast ? 0 : ops.queuedBytes(l.fd);
    if (l.dead) {
        if (l.probed && err == 0 && queued == 0) {
            l.cleanRetries++;
        } else {
            l.cleanRetries = 0;
            if (l.probed && queued > 0) l.localDown = false;  // our link is back, the controller is not
        }
        if (l.cleanRetries >= CLEAN_RETRIES_TO_LIVE) markLive(l);
        return;
    }
    if (unreachable(err)) {
        markDead(l, strerror(err));
        return;
    }
    if (queued <= 0) {
        l.heldSince = 0;
        return;
    }
    if (l.heldSince == 0) l.heldSince = now;
    if (now - l.heldSince >= HELD_LIMIT_NS) markDead(l, "its packets are held: no answer to ARP");
}

// Whether this frame goes to the link: a dead one only at its retry.
bool UdpLinks::admit(Link& l, int64_t now) {
    if (l.dead && now < l.nextRetry) return false;
    check(l, now);
    if (!l.dead) return true;
    // Dead (now or before): this frame is its retry, then quiet for a while.
    if (now < l.nextRetry) return false;
    l.nextRetry = now + (l.localDown ? LOCAL_RETRY_NS : RETRY_NS);
    l.probed = true;
    return true;
}

// Messages [first, end) of the frame, all for link l.
void UdpLinks::sendRun(Link& l, std::vector<struct mmsghdr>& msgs, size_t first, size_t end, int64_t now,
                       const std::function<void(size_t, int)>& onError) {
    size_t done = first;
    while (done < end) {
        int r = ops.send(l.fd, &msgs[done], unsigned(std::min<size_t>(end - done, 1024)));
        if (r > 0) {
            done += size_t(r);
            l.sent += uint64_t(r);
            continue;
        }
        int err = r < 0 ? errno : EAGAIN;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK || unreachable(err)) {
            l.localDown = !l.multicast && (err == ENETDOWN || err == ENETUNREACH);
            // Whatever is left of the frame would meet the same wall.
            l.skipped += end - done;
            l.admitted = false;
            if (!l.dead) {
                markDead(l, err == EAGAIN || err == EWOULDBLOCK ? "its send queue is full"
                            : l.multicast && err == ENETUNREACH
                                ? "no route for multicast: name the output's \"interface\""
                                : strerror(err));
                l.nextRetry = now + (l.localDown ? LOCAL_RETRY_NS : RETRY_NS);
            }
            return;
        }
        if (onError) onError(done, err);
        l.skipped++;
        done++;
    }
}

int UdpLinks::Send(std::vector<struct mmsghdr>& msgs, const std::vector<int>& linkOf, int64_t now,
                   const std::function<void(size_t, int)>& onError) {
    uint64_t before = 0, after = 0;
    for (const auto& l : links) {
        before += l->sent;
        l->decided = false;
    }
    // Runs of consecutive messages for one link, in the frame's order: the
    // synchronisation packets that end a frame still leave after its data.
    size_t n = std::min(msgs.size(), linkOf.size());
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && linkOf[j] == linkOf[i]) j++;
        if (linkOf[i] >= 0 && size_t(linkOf[i]) < links.size()) {
            Link& l = *links[size_t(linkOf[i])];
            if (!l.decided) {
                l.decided = true;
                l.admitted = admit(l, now);
            }
            if (l.admitted)
                sendRun(l, msgs, i, j, now, onError);
            else
                l.skipped += j - i;
        }
        i = j;
    }
    for (const auto& l : links) after += l->sent;
    return int(after - before);
}
