// The board's one Art-Net socket, UDP 6454, shared by the channel inputs
// (OpDmx received) and the Art-Net outputs (OpDmx and OpPoll sent, the
// nodes' OpPollReplies received).  Two sockets bound to the port would split
// the traffic: Linux hands each unicast datagram to one of them only, so a
// node's reply could reach the input and the output never learn of the node.
//
// A receive thread of its own reads every datagram and hands it on by
// opcode: OpPollReply to the outputs, everything else to the input.  OpPoll
// is answered here, for both sides at once (one node, one set of bind
// indexes), unicast to the poller after a random delay of up to a second so
// a hundred nodes do not all answer in the same instant; a targeted poll is
// answered only for ports in its range.  A poller outside every subnet of
// the board (a console with a fixed address from another plan) cannot be
// reached by unicast: it gets the reply by limited broadcast on every
// interface as well, and a warning (the page, the status, /healthz, Home
// Assistant, /metrics) names its address and says that the address plan
// wants fixing; the log says so once each time the warning is raised.  The
// warning clears itself when no poll came from that address for a minute
// (a console polls every few seconds).
//
// Only what the board itself sent is dropped when it comes back (its
// broadcasts loop to its own socket): datagrams from one of its addresses
// and from UDP 6454 that are ArtDmx for a universe an output side sends, an
// ArtSync while an output side is there, or one of its own poll replies.
// Everything else from this machine is another program's (a sequencer, or
// olad turning a USB input into Art-Net, even from port 6454 itself) and is
// handed on like any sender's.  OpPoll is always answered: a controller
// answers its own polls too.
//
// Threading: Acquire, Add*, Remove and the queries from any thread; handlers
// and port lists are called on the receive thread, one at a time.  Remove
// returns only once no handler of that side runs, so an owner may go away
// right after.  A handler must not call Add* or Remove.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One port of this board as its poll replies list it.
struct ArtNetPortInfo {
    uint16_t address = 0;  // 15-bit port address
    // true: the board takes this universe from Art-Net (one of its input
    // universes; an "output port" in the protocol's words); false: it sends
    // it (an Art-Net output universe, an "input port").
    bool receives = true;
    bool active = false;   // data arriving (receives) or being sent
    bool merging = false;  // more than one source merged (receives)
};

// The consoles polling from none of the board's subnets, as warnings that
// clear themselves when a poller goes quiet.  At most MAX_WARNED pollers are
// warned about at once (polls are easy to forge; the rest are counted).
// Threading: one thread (the port's receive thread); the warnings are the
// thread-safe WarningHolder's.
class OffSubnetPollers {
public:
    static constexpr size_t MAX_WARNED = 4;
    static constexpr int CLEAR_SECONDS = 60;

    explicit OffSubnetPollers(int clearSeconds = CLEAR_SECONDS) : clearSeconds(clearSeconds) {}
    // A poll from `address` (network byte order) at monotonic `nowNS`:
    // raises or renews its warning.  True when the warning was not up
    // before (the caller logs it).
    bool Heard(uint32_t address, int64_t nowNS);
    // The warning's text for a poller's address.
    static std::string Warning(const std::string& address);

private:
    int clearSeconds;
    std::vector<std::pair<uint32_t, int64_t>> warned;  // address, last poll
};

class ArtNetPort {
public:
    using Handler =
        std::function<void(const uint8_t* data, size_t len, const sockaddr_in& from, int64_t now)>;
    using PortList = std::function<void(int64_t now, std::vector<ArtNetPortInfo>& out)>;

    static constexpr int64_t REPLY_DELAY_MAX_NS = 1000000000LL;
    static constexpr size_t MAX_PENDING_REPLIES = 64;

    // The board's port, opened on first use and closed with its last user;
    // nullptr (logged) when UDP 6454 can not be bound.
    static std::shared_ptr<ArtNetPort> Acquire();
    ~ArtNetPort();
    ArtNetPort(const ArtNetPort&) = delete;
    ArtNetPort& operator=(const ArtNetPort&) = delete;

    // The input side gets every datagram but poll replies; an output side
    // gets the poll replies of other nodes.  Each returns an id for Remove.
    int AddInput(Handler datagrams, PortList ports);
    int AddOutput(Handler replies, PortList ports);
    void Remove(int id);

    // For sendto/sendmmsg of the outputs: packets leave from port 6454.
    int Descriptor() const { return fd; }
    // Makes the send buffer hold at least `bytes` (two frames of an output).
    void ReserveSendBuffer(size_t bytes);
    // The board's own datagrams dropped so far.
    uint64_t OwnDatagrams() const { return ownDropped; }
    // Polls answered by broadcast because the poller is on no subnet of ours.
    uint64_t OffSubnetPolls() const { return offSubnetPolls; }
    // Tests answer polls without the random delay (0) or with a shorter one.
    void SetReplyDelayMax(int64_t ns) { replyDelayMax = ns; }

private:
    struct Side {
        int id = 0;
        bool input = false;
        Handler handler;
        PortList ports;
    };
    struct PendingReply {
        int64_t due = 0;
        sockaddr_in to{};
        bool targeted = false;
        uint16_t bottom = 0, top = 0;
    };
    struct Wake;

    ArtNetPort(int fd, std::shared_ptr<Wake> wake);
    int add(bool input, Handler h, PortList ports);
    void run();
    void drain();
    void dispatch(const uint8_t* d, size_t len, const sockaddr_in& from, int64_t now);
    void queueReply(const uint8_t* d, size_t len, const sockaddr_in& from, int64_t now);
    void sendDueReplies(int64_t now);
    void reply(const PendingReply& r, int64_t now);
    void refreshAddresses();
    bool ownAddress(uint32_t ip) const;
    bool onLocalSubnet(uint32_t ip) const;
    // Whether a datagram from one of the board's addresses and port 6454
    // is the board's own (see above).
    bool ownDatagram(uint16_t opcode, const uint8_t* d, size_t len, int64_t now);
    void sendReply(const std::vector<uint8_t>& pkt, const PendingReply& r, bool offSubnet);
    void rememberSent(const std::vector<uint8_t>& pkt);

    int fd = -1;
    std::shared_ptr<Wake> wake;
    int monitorId = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> ownDropped{0};
    std::atomic<uint64_t> offSubnetPolls{0};
    std::atomic<int64_t> replyDelayMax{REPLY_DELAY_MAX_NS};

    std::mutex sidesLock;  // held while a handler or port list runs
    std::vector<Side> sides;
    int nextId = 1;

    // Receive thread only.
    struct Interface {
        uint32_t address = 0, mask = 0;  // network byte order
        unsigned index = 0;
        bool broadcast = false;  // up, not loopback, broadcast-capable
    };
    std::vector<Interface> interfaces;
    // The universes the output sides send, read at most once a second.
    std::vector<uint16_t> sentUniverses;
    bool haveOutputs = false;
    int64_t sentUniversesAt = 0;
    // The board's last poll replies, to know them when they come back.
    std::vector<std::vector<uint8_t>> sentReplies;
    OffSubnetPollers offSubnetPollers;
    std::vector<PendingReply> pending;
    std::mt19937 random;
    uint32_t repliesSent = 0;  // the NodeReport counter
};
