// The destinations a UDP output (E1.31, DDP) sends to, each on its own
// non-blocking socket, so a controller that does not answer costs only its
// own packets and never holds back the output thread or the other
// controllers.
//
// Why a socket per destination: the kernel holds packets for a neighbour
// that does not answer ARP (up to about 200 KB for each) and charges them to
// the socket that sent them.  With one socket for every destination, a few
// dead controllers fill its send buffer, and the next frame for a
// controller that does answer waits (blocking socket) or is refused (non-
// blocking).  On its own socket a destination's held packets stay its own,
// and the bytes still queued on that socket (SIOCOUTQ) say that they are
// held.
//
// A destination is dead when its packets stay queued for HELD_LIMIT_NS
// (checked at each frame), when its socket is full (EAGAIN) or when the
// kernel reports it unreachable (a send error, or an ICMP error pending on
// the connected socket).  A dead destination's frames are skipped (counted)
// except one every RETRY_NS; it is live again when two retries in a row
// found its queue empty and no error pending (one would be fooled by the
// moment between the kernel giving up on the neighbour and the next retry).
// When it is this board's own link that refuses (down, no route: a cable
// pulled, a switch rebooting), retries come every LOCAL_RETRY_NS instead:
// the kernel refuses them at once, costing nothing, and once the link is
// back a live destination is found within a few tenths of a second rather
// than two to three seconds.  A retry whose packets stay queued then (the
// controller itself is gone) goes back to one a second.
// While dead it is warned by name (WarningHolder: the page, Home Assistant
// and /healthz) and listed by UdpLinks::Snapshot for /metrics and /healthz.
//
// Threading: Add and Open on the main thread before the output sends; Send
// on the output thread only; Snapshot and the counters from any thread (the
// registry lock is held for a copy; the output thread takes it only when a
// destination changes state).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class UdpLinks {
public:
    static constexpr int64_t HELD_LIMIT_NS = 1000000000LL;
    static constexpr int64_t RETRY_NS = 1000000000LL;
    static constexpr int CLEAN_RETRIES_TO_LIVE = 2;
    static constexpr int64_t LOCAL_RETRY_NS = 100000000LL;

    // What a destination tells /metrics and /healthz.
    struct Status {
        std::string name;    // "E1.31 to 10.0.0.7 (universes 5-8)"
        std::string reason;  // why it is dead; "" while live
        bool dead = false;
        uint64_t packetsSent = 0, packetsSkipped = 0, timesDead = 0;
    };
    // Every destination of every loaded output, in the order they were made.
    static std::vector<Status> Snapshot();

    // The kernel calls a destination makes; a test replaces them.
    struct Ops {
        std::function<int(int fd, struct mmsghdr* msgs, unsigned n)> send;  // sendmmsg, non-blocking
        std::function<int(int fd)> queuedBytes;                             // SIOCOUTQ; 0 on error
        std::function<int(int fd)> pendingError;                            // SO_ERROR (clears it)
    };
    static Ops SystemOps();

    explicit UdpLinks(Ops ops = SystemOps());
    ~UdpLinks();
    UdpLinks(const UdpLinks&) = delete;
    UdpLinks& operator=(const UdpLinks&) = delete;

    // The link for messages to `to`, made on first use: a unicast address
    // gets a socket of its own, every multicast group one shared socket
    // (multicast needs no neighbour, so one group cannot hold another).
    // `label` names it in warnings ("E1.31", "DDP").  Returns its index.
    int Add(const struct sockaddr_in& to, const std::string& label);
    // Says what a link carries, for its name ("universes 5-8").
    void Describe(int link, const std::string& what);
    // The same from the numbers it carries, in any order and repeated:
    // "<one> 5" or "<many> 1,3-5,7" (runs of consecutive numbers joined).
    void DescribeIds(int link, std::vector<int> ids, const std::string& one, const std::string& many);
    // Opens every link's socket: sendBytes is the send buffer each asks for;
    // setup runs on each socket before it is connected (multicast options).
    // False (errno set) when a socket can not be made.
    bool Open(size_t sendBytes, const std::function<void(int fd)>& setup = nullptr);
    size_t Size() const { return links.size(); }
    int Descriptor(int link) const;
    // Test seam: a descriptor number for links when Ops are fakes.
    void UseDescriptors(int first);

    // Sends one frame: every message i goes on link linkOf[i], in the
    // frame's order (one sendmmsg per run of messages for one link).  Returns the number of messages that
    // left; onError(message index, errno) for a message refused for another reason than the destination being
    // dead (logging is the caller's).
    int Send(std::vector<struct mmsghdr>& msgs, const std::vector<int>& linkOf, int64_t now,
             const std::function<void(size_t, int)>& onError = nullptr);

    bool IsDead(int link) const;
    Status StatusOf(int link) const;

    struct Link;  // one destination; opaque outside UdpLinks.cpp

private:
    bool admit(Link& l, int64_t now);
    void sendRun(Link& l, std::vector<struct mmsghdr>& msgs, size_t first, size_t end, int64_t now,
                 const std::function<void(size_t, int)>& onError);
    void check(Link& l, int64_t now);
    void markDead(Link& l, const std::string& reason);
    void markLive(Link& l);

    Ops ops;
    std::vector<std::shared_ptr<Link>> links;
};
