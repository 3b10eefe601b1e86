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
// answered only for ports in its range.  Datagrams from the board's own
// addresses (its broadcasts come back to it) are dropped, except OpPoll: a
// controller answers its own polls too.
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
#include <thread>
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
    // Datagrams from the board's own addresses dropped so far.
    uint64_t OwnDatagrams() const { return ownDropped; }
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

    int fd = -1;
    std::shared_ptr<Wake> wake;
    int monitorId = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> ownDropped{0};
    std::atomic<int64_t> replyDelayMax{REPLY_DELAY_MAX_NS};

    std::mutex sidesLock;  // held while a handler or port list runs
    std::vector<Side> sides;
    int nextId = 1;

    // Receive thread only.
    std::vector<uint32_t> localAddresses;  // network byte order
    std::vector<PendingReply> pending;
    std::mt19937 random;
    uint32_t repliesSent = 0;  // the NodeReport counter
};
